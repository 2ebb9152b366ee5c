// KELVANE as a library: the one header an embedding program includes.
//
//   #include <kelvane/kelvane.h>
//   std::string answer = kelvane::ask("Explain lane queues in two lines");
//
// find_package(Kelvane CONFIG) with target_link_libraries(app PRIVATE
// Kelvane::kelvane), or pkg-config's `kelvane`, gives the include path and
// every library it needs. These headers include only the standard library,
// each other and nlohmann/json.
#pragma once

#include "kelvane/agent.h"
#include "kelvane/agent_records.h"
#include "kelvane/errors.h"
#include "kelvane/facade.h"
#include "kelvane/log.h"
#include "kelvane/operator.h"
#include "kelvane/session.h"
#include "kelvane/types.h"
#include "kelvane/version.h"
