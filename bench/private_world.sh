# Sourced by the bench scripts.

# The absolute path of the program $1, or a message and status 1 when it
# is not built: program=$(absolute_program build/bin/kelvane) || exit 2
absolute_program() {
  if [[ ! -x "$1" ]]; then
    echo "build the release configuration first ($1 missing)" >&2
    return 1
  fi
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}

# A private world under the folder given as $1
# (home, tmp), no provider keys, Ollama pointed at a closed port, so a run
# measures KELVANE and never a user's settings or the network.
private_world() {
  local root=$1
  mkdir -p "$root/home" "$root/tmp"
  local name
  for name in GROQ GEMINI DEEPSEEK OPENROUTER MISTRAL TOGETHER NVIDIA CLOUDFLARE ANTHROPIC OPENAI; do
    unset "KELVANE_${name}_KEY" "${name}_API_KEY" "${name}_KEY" "KELVANE_${name}_API_BASE"
  done
  unset GOOGLE_API_KEY NGC_API_KEY CLOUDFLARE_API_TOKEN CF_ACCOUNT_ID XDG_STATE_HOME KELVANE_PACKAGE_ROOT
  export HOME="$root/home" TMPDIR="$root/tmp" OLLAMA_HOST=127.0.0.1:9
}
