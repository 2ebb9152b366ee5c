// ResponseComposer renders an OperatorResult as the fixed, numbered
// operator answer users see. Stateless and thread-safe.
#pragma once

#include <string>

#include "contracts/brain_contracts.h"

namespace kelvane::op {

class ResponseComposer {
 public:
  // Sections 1-6 always, 7 (trace), 8 (mission audit) and 9 (agent reviews)
  // only when they have content; section numbers never shift. Section 7
  // shows the latest 15 trace lines after a line counting the earlier ones
  // left out, or all of them when there are at most 16.
  std::string compose(const contracts::OperatorResult& result) const;
  // The suggested next action for a mission status.
  static std::string best_next_action(contracts::CompletionState status);
};

}  // namespace kelvane::op
