// `kelvane portal serve|users|outbox|access|invite|revoke`: the local
// account portal on its own, what the person at the machine reads from its
// data folder, and who may use the desktop (invitations and folder grants).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "common/errors.h"
#include "portal/local_portal.h"
#include "portal/portal_server.h"

namespace kelvane::cli {
namespace {

// Runs the account portal in the foreground, or opens its data folder directly to read or change
// it. One options record serves all six sub-commands, which is sound because exactly one of them
// is required per run. Serve blocks until a stop signal arrives; the others go through
// open_existing, which insists on a database already being there, and print JSON. Invite and
// revoke first change the access store, then print the resulting access list.
struct PortalCommandOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string data;
  std::string email;
  std::vector<std::string> folders;
};

// Serve and the other commands all resolve the folder here, so the same --data value, or none,
// leads them to the same portal.
std::filesystem::path data_dir(const PortalCommandOptions& options) {
  return options.data.empty() ? portal::default_portal_data_dir() : std::filesystem::path(options.data);
}

// An administrator address only when the operator set one on purpose.
std::string manager_email_from_environment() {
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and empty therefore both come out as an empty address.
  const char* value = std::getenv("KELVANE_MANAGER_EMAIL");
  return value != nullptr ? value : "";
}

// The portal of an existing data folder (reading never creates one).
std::unique_ptr<portal::LocalPortal> open_existing(const PortalCommandOptions& options) {
  const auto dir = data_dir(options);
  // Tests for the database file, not just the folder: an existing but empty folder is also
  // reported as NotFound. The test has to come before the LocalPortal is constructed.
  if (!std::filesystem::exists(dir / "portal.sqlite3")) {
    throw NotFound("No local portal data in " + dir.string() + ".");
  }
  portal::LocalPortalOptions portal_options;
  portal_options.data_dir = dir;
  portal_options.manager_email = manager_email_from_environment();
  return std::make_unique<portal::LocalPortal>(portal_options);
}

// The invitation or grant: folders resolved here, on the desktop's machine.
void invite(const PortalCommandOptions& options) {
  // All folders are resolved before the portal is opened, so one bad --folder fails the command
  // with no access changed, even if the folders before it were fine.
  std::vector<std::string> folders;
  for (const std::string& folder : options.folders) {
    std::error_code ec;
    // Makes the path absolute and resolves symlinks and `..`: without symlinks, `../b` given in
    // /home/a is stored as /home/b. A path that does not exist sets `ec` instead of throwing, so
    // the error below can name the folder as it was typed.
    const auto resolved = std::filesystem::canonical(folder, ec);
    // `ec` is tested first, so is_directory sees only a path that resolved. A regular file
    // resolves too and is turned away by the second test.
    if (ec || !std::filesystem::is_directory(resolved)) throw NotFound("Not a folder: " + folder);
    folders.push_back(resolved.string());
  }
  auto local = open_existing(options);
  local->store().admit(options.email, folders);
  print_json(Json{{"access", local->store().list_access()}});
}

void serve(const PortalCommandOptions& options) {
  // Block the stop signals before the server starts its threads, so only
  // this thread receives them (in sigwait below).
  sigset_t stop_signals;
  // The set starts uninitialised on the stack and must be emptied before signals are added.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask. It also stays in force during stop(), so a second Ctrl-C while
  // the server shuts down is left pending instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  portal::LocalPortalServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.portal.data_dir = data_dir(options);
  server_options.portal.manager_email = manager_email_from_environment();
  portal::LocalPortalServer server(server_options);
  server.start();
  // The addresses are read after start() because port 0 leaves the choice of port to the system.
  // endl flushes, so a program reading through a pipe gets both lines before this thread blocks.
  std::cout << "KELVANE portal at " << server.base_url() << "/" << std::endl;
  std::cout << "KELVANE_PORTAL_API_BASE_URL=" << server.api_base_url() << std::endl;
  int received = 0;
  // A signal that came in since the mask was set is still pending and is returned at once, so a
  // stop during startup is not lost. Which of the two arrived makes no difference.
  sigwait(&stop_signals, &received);
  server.stop();
}

}  // namespace

void add_portal_commands(CLI::App& app) {
  auto options = std::make_shared<PortalCommandOptions>();
  CLI::App* portal = app.add_subcommand("portal", "The local account portal");
  portal->require_subcommand(1);

  CLI::App* serve_cmd = portal->add_subcommand("serve", "Serve the local portal until stopped");
  serve_cmd->add_option("--host", options->host, "Address to bind (default 127.0.0.1)");
  // Both ends are included: 0 and 65535 pass, 65536 is a parse error.
  serve_cmd->add_option("--port", options->port, "Port (default 0: any free port)")->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--data", options->data, "Data folder (default $XDG_STATE_HOME/KELVANE/portal)");
  serve_cmd->callback([options] { serve(*options); });

  CLI::App* users = portal->add_subcommand("users", "List the portal's accounts");
  users->add_option("--data", options->data, "Data folder (default $XDG_STATE_HOME/KELVANE/portal)");
  // The temporary portal lives until the end of the full expression, so it is still open while its
  // view is printed.
  users->callback([options] { print_json(open_existing(*options)->users_view()); });

  CLI::App* outbox = portal->add_subcommand("outbox", "Show the messages the portal would have mailed");
  outbox->add_option("--data", options->data, "Data folder (default $XDG_STATE_HOME/KELVANE/portal)");
  outbox->callback([options] { print_json(open_existing(*options)->outbox_view()); });

  CLI::App* access = portal->add_subcommand("access", "Who may use the desktop, and in which folders");
  access->add_option("--data", options->data, "Data folder (default $XDG_STATE_HOME/KELVANE/portal)");
  access->callback([options] { print_json(Json{{"access", open_existing(*options)->store().list_access()}}); });

  CLI::App* invite_cmd =
      portal->add_subcommand("invite", "Admit an e-mail address to the desktop and grant it folders (repeatable)");
  invite_cmd->add_option("email", options->email, "The address (its account may be registered later)")->required();
  // Repeated options collect in order: `--folder a --folder b` gives a, then b. With none, the
  // address is admitted with an empty folder list.
  invite_cmd->add_option("--folder", options->folders, "A folder its missions may run in (repeatable)");
  invite_cmd->add_option("--data", options->data, "Data folder (default $XDG_STATE_HOME/KELVANE/portal)");
  invite_cmd->callback([options] { invite(*options); });

  CLI::App* revoke = portal->add_subcommand("revoke", "Withdraw an address's admission and every folder grant");
  revoke->add_option("email", options->email, "The address")->required();
  revoke->add_option("--data", options->data, "Data folder (default $XDG_STATE_HOME/KELVANE/portal)");
  revoke->callback([options] {
    auto local = open_existing(*options);
    // A false result, meaning nothing was recorded for the address, fails the command before any
    // list is printed.
    if (!local->store().revoke(options->email)) throw NotFound("No access recorded for " + options->email + ".");
    print_json(Json{{"access", local->store().list_access()}});
  });
}

}  // namespace kelvane::cli
