#include "tools/term_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KELVANE_TERM_SCAN_SSE2 1
#endif
#if defined(KELVANE_TERM_SCAN_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KELVANE_TERM_SCAN_AVX2 1
#endif

namespace kelvane::tools {

namespace {

// How common a byte is in source text and prose, higher for rarer bytes:
// the probes of a term go to its rarest bytes, so fewer positions need a
// full comparison.
int rarity(unsigned char c) {
  static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";  // most common first
  if (c == ' ' || c == '\t') return 0;
  if (c >= 'a' && c <= 'z') return 4 + static_cast<int>(kLetters.find(static_cast<char>(c)));
  if (std::string_view(".,;:()_-/=\"'").find(static_cast<char>(c)) != std::string_view::npos) return 8;
  if (c >= '0' && c <= '9') return 16;
  return 30;
}

bool is_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

std::uint64_t load_partial(const unsigned char* at, std::size_t size) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, size);
  return word;
}

#ifdef KELVANE_TERM_SCAN_SSE2
__m128i load16(const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// A term's two probed bytes, as compared sixteen positions at a time.
struct Probe {
  __m128i first, first_fold, second, second_fold;
  std::size_t first_at, second_at;
};

unsigned candidates(const Probe& probe, const unsigned char* at) {
  const __m128i first = _mm_cmpeq_epi8(_mm_or_si128(load16(at + probe.first_at), probe.first_fold), probe.first);
  const __m128i second = _mm_cmpeq_epi8(_mm_or_si128(load16(at + probe.second_at), probe.second_fold), probe.second);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(first, second)));
}

// The vector pass: from chunk `i` on, folds every chunk below `end` into
// `nul` and `high` until some term's probes agree somewhere in one; returns
// that chunk's start with `term` and `mask` set, or leaves `mask` 0 and
// returns where the chunks stopped (at or past `end`). Kept apart and
// free of calls, so its state stays in registers.
[[gnu::noinline]] std::size_t next_candidates(const unsigned char* p, std::size_t i, std::size_t end,
                                              const Probe* probes, std::size_t count, __m128i& nul, __m128i& high,
                                              std::size_t& term, unsigned& mask) {
  const __m128i zero = _mm_setzero_si128();
  __m128i n = nul, h = high;
  if (count == 1) {
    const Probe probe = probes[0];
    for (; i < end; i += 16) {
      const __m128i chunk = load16(p + i);
      n = _mm_or_si128(n, _mm_cmpeq_epi8(chunk, zero));
      h = _mm_or_si128(h, chunk);
      const unsigned found = candidates(probe, p + i);
      if (found != 0) {
        term = 0;
        mask = found;
        break;
      }
    }
  } else {
    for (; i < end; i += 16) {
      const __m128i chunk = load16(p + i);
      n = _mm_or_si128(n, _mm_cmpeq_epi8(chunk, zero));
      h = _mm_or_si128(h, chunk);
      unsigned found = 0;
      std::size_t t = 0;
      for (; t < count && found == 0; ++t) found = candidates(probes[t], p + i);
      if (found != 0) {
        term = t - 1;
        mask = found;
        break;
      }
    }
  }
  nul = n;
  high = h;
  return i;
}

#ifdef KELVANE_TERM_SCAN_AVX2
[[gnu::target("avx2")]] inline __m256i load32(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The same pass thirty-two positions at a time, on processors with AVX2;
// it reports a hit as the sixteen-byte chunk holding it, as the pass above
// does, and stops where fewer than two chunks remain below `end` (at once
// for more than eight terms, which the pass above takes). Only
// compiler intrinsics are used in it, so no code built for AVX2 reaches
// processors without it.
[[gnu::target("avx2"), gnu::noinline]] std::size_t next_candidates_avx2(const unsigned char* p, std::size_t i,
                                                                        std::size_t end, const Probe* probes,
                                                                        std::size_t count, __m128i& nul, __m128i& high,
                                                                        std::size_t& term, unsigned& mask) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i n = zero, h = zero;
  if (count == 1) {
    const Probe& probe = probes[0];
    const __m256i first = _mm256_broadcastsi128_si256(probe.first);
    const __m256i first_fold = _mm256_broadcastsi128_si256(probe.first_fold);
    const __m256i second = _mm256_broadcastsi128_si256(probe.second);
    const __m256i second_fold = _mm256_broadcastsi128_si256(probe.second_fold);
    for (; i + 16 < end; i += 32) {
      const __m256i chunk = load32(p + i);
      n = _mm256_or_si256(n, _mm256_cmpeq_epi8(chunk, zero));
      h = _mm256_or_si256(h, chunk);
      const __m256i a = _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + i + probe.first_at), first_fold), first);
      const __m256i b = _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + i + probe.second_at), second_fold), second);
      const auto found = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
      if (found != 0) {
        term = 0;
        mask = found & 0xFFFFu;
        if (mask == 0) {
          mask = found >> 16;
          i += 16;
        }
        break;
      }
    }
  }
  // Several terms: every term's candidates are gathered before any branch,
  // and the first chunk and term with one are picked only when there are
  // some: terms before the one reported have none in its chunk.
  struct Wide {
    __m256i first, first_fold, second, second_fold;
    std::size_t first_at, second_at;
  };
  constexpr std::size_t kMaxWide = 8;
  Wide wide[kMaxWide];
  const std::size_t widened = count > 1 && count <= kMaxWide ? count : 0;
  for (std::size_t t = 0; t < widened; ++t) {
    wide[t] = {_mm256_broadcastsi128_si256(probes[t].first),
               _mm256_broadcastsi128_si256(probes[t].first_fold),
               _mm256_broadcastsi128_si256(probes[t].second),
               _mm256_broadcastsi128_si256(probes[t].second_fold),
               probes[t].first_at,
               probes[t].second_at};
  }
  for (; widened > 0 && i + 16 < end; i += 32) {
    const __m256i chunk = load32(p + i);
    n = _mm256_or_si256(n, _mm256_cmpeq_epi8(chunk, zero));
    h = _mm256_or_si256(h, chunk);
    unsigned found[kMaxWide];
    unsigned any = 0;
    for (std::size_t t = 0; t < widened; ++t) {
      const Wide& w = wide[t];
      const __m256i a = _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + i + w.first_at), w.first_fold), w.first);
      const __m256i b = _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + i + w.second_at), w.second_fold), w.second);
      found[t] = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
      any |= found[t];
    }
    if (any == 0) continue;
    const unsigned half = (any & 0xFFFFu) != 0 ? 0 : 16;
    if (half != 0) i += 16;
    for (std::size_t t = 0; t < widened; ++t) {
      const unsigned in_half = (found[t] >> half) & 0xFFFFu;
      if (in_half != 0) {
        term = t;
        mask = in_half;
        break;
      }
    }
    break;
  }
  nul = _mm_or_si128(nul, _mm_or_si128(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1)));
  high = _mm_or_si128(high, _mm_or_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1)));
  return i;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// The vector pass on the widest vectors the processor has.
std::size_t find_candidates(const unsigned char* p, std::size_t i, std::size_t end, const Probe* probes,
                            std::size_t count, __m128i& nul, __m128i& high, std::size_t& term, unsigned& mask) {
#ifdef KELVANE_TERM_SCAN_AVX2
  if (has_avx2()) {
    i = next_candidates_avx2(p, i, end, probes, count, nul, high, term, mask);
    if (mask != 0) return i;
  }
#endif
  return next_candidates(p, i, end, probes, count, nul, high, term, mask);
}
#endif

}  // namespace

TermScanner::TermScanner(const std::vector<std::string>& terms) {
  for (const std::string& text : terms) {
    Term term;
    term.text = text;
    for (std::size_t at = 0; at < text.size(); at += 8) {
      const std::size_t size = std::min<std::size_t>(8, text.size() - at);
      std::uint64_t word = 0, fold = 0;
      for (std::size_t k = 0; k < size; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        word |= std::uint64_t{c} << (8 * k);
        if (is_letter(c)) fold |= std::uint64_t{0x20} << (8 * k);
      }
      term.words.push_back(word);
      term.folds.push_back(fold);
    }
    const auto rank = [&](std::size_t at) { return rarity(static_cast<unsigned char>(text[at])); };
    for (std::size_t at = 1; at < text.size(); ++at) {
      if (rank(at) > rank(term.first)) term.first = at;
    }
    term.second = term.first == 0 ? std::min<std::size_t>(1, text.size() - 1) : 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at != term.first && rank(at) > rank(term.second)) term.second = at;
    }
    reach_ = std::max({reach_, term.first, term.second});
    terms_.push_back(std::move(term));
  }
}

bool TermScanner::matches(const Term& term, const unsigned char* at) const {
  const std::size_t size = term.text.size();
  for (std::size_t w = 0; w < term.words.size(); ++w) {
    const std::size_t from = 8 * w;
    const std::uint64_t word = size - from >= 8 ? load_partial(at + from, 8) : load_partial(at + from, size - from);
    if ((word | term.folds[w]) != term.words[w]) return false;
  }
  return true;
}

TermScanner::Seen TermScanner::scan(std::string_view bytes, std::vector<std::size_t>& positions) const {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Per term: where its next occurrence may start (occurrences do not overlap).
  std::size_t free_from_small[8] = {};
  std::vector<std::size_t> free_from_large;
  std::size_t* free_from = free_from_small;
  if (terms_.size() > 8) {
    free_from_large.assign(terms_.size(), 0);
    free_from = free_from_large.data();
  }
  const auto found = [&](std::size_t t, std::size_t at) {
    const Term& term = terms_[t];
    if (at < free_from[t] || at + term.text.size() > n || !matches(term, p + at)) return;
    positions.push_back(at);
    free_from[t] = at + term.text.size();
  };

  Seen seen;
  std::size_t i = 0;
#ifdef KELVANE_TERM_SCAN_SSE2
  Probe probes_small[8];
  std::vector<Probe> probes_large;
  Probe* probes = probes_small;
  if (terms_.size() > 8) {
    probes_large.resize(terms_.size());
    probes = probes_large.data();
  }
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const Term& term = terms_[t];
    const auto a = static_cast<unsigned char>(term.text[term.first]);
    const auto b = static_cast<unsigned char>(term.text[term.second]);
    probes[t] = {_mm_set1_epi8(static_cast<char>(a)),
                 _mm_set1_epi8(static_cast<char>(is_letter(a) ? 0x20 : 0)),
                 _mm_set1_epi8(static_cast<char>(b)),
                 _mm_set1_epi8(static_cast<char>(is_letter(b) ? 0x20 : 0)),
                 term.first,
                 term.second};
  }
  const std::size_t count = terms_.size();
  const auto confirm = [&](std::size_t t, unsigned mask, std::size_t at) {
    for (; mask != 0; mask &= mask - 1) found(t, at + static_cast<std::size_t>(std::countr_zero(mask)));
  };
  const __m128i zero = _mm_setzero_si128();
  __m128i nul = zero, high = zero;
  const std::size_t end = n >= 16 + reach_ ? n - 15 - reach_ : 0;  // chunks start below this
  while (i < end) {
    std::size_t t = 0;
    unsigned mask = 0;
    i = find_candidates(p, i, end, probes, count, nul, high, t, mask);
    if (mask == 0) break;
    confirm(t, mask, i);
    for (++t; t < count; ++t) confirm(t, candidates(probes[t], p + i), i);
    i += 16;
  }
  seen.nul = _mm_movemask_epi8(_mm_cmpeq_epi8(nul, zero)) != 0xFFFF;
  seen.non_ascii = _mm_movemask_epi8(high) != 0;
#endif
  // The rest one byte at a time.
  for (std::size_t k = i; k < n; ++k) {
    seen.nul |= p[k] == 0;
    seen.non_ascii |= p[k] >= 0x80;
  }
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const std::size_t size = terms_[t].text.size();
    for (std::size_t at = i; at + size <= n; ++at) found(t, at);
  }
  return seen;
}

bool TermScanner::has_other_breaks(std::string_view bytes, bool non_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#ifdef KELVANE_TERM_SCAN_SSE2
  if (!non_ascii) {
    // Most text has no control byte but LF and TAB: rule that out sixteen
    // bytes at a time, and look closer only when another one shows up.
    const __m128i top = _mm_set1_epi8(0x1E), lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
    __m128i other = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i chunk = load16(p + i);
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, top), chunk);
      other = _mm_or_si128(
          other, _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, tab)), control));
    }
    if (_mm_movemask_epi8(other) != 0) i = 0;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return true;
    if (non_ascii && c == 0xC2 && i + 1 < n && p[i + 1] == 0x85) return true;
    if (non_ascii && c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return true;
  }
  return false;
}

}  // namespace kelvane::tools
