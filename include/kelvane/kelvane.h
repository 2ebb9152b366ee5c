// KELVANE as a library: the one header an embedding program includes.
//
//   #include <kelvane/kelvane.h>
//   std::string answer = kelvane::ask("Explain lane queues in two lines");
//
// find_package(Kelvane CONFIG) and target_link_libraries(app PRIVATE
// Kelvane::kelvane) give the include path and every library it needs.
#pragma once

#include "kelvane/agent.h"
#include "kelvane/facade.h"
#include "kelvane/memory.h"
#include "kelvane/models.h"
#include "kelvane/operator.h"
