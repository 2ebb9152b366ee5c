// KelvaneOperator: one request end to end (intent, skills, safety, plan,
// guarded execution, validation) returning an OperatorResult, and the
// settings record it reads.
#pragma once

#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "operator/operator.h"

namespace kelvane {

using contracts::CompletionState;
using contracts::OperatorResult;
using contracts::OperatorSettings;
using op::KelvaneOperator;

}  // namespace kelvane
