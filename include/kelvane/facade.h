// The package facade: one-call ask, code and research over a process-wide
// default model session (memory on, ~/.kelvane/memory.db), operate for one
// whole mission, and the version text.
//
// ask/code/research return the answer text and throw kelvane::Error when no
// model answers; operate returns the operator's numbered answer and throws
// what the operator throws. All may be called from several threads.
#pragma once

#include "models/facade.h"
#include "operator/operator.h"

namespace kelvane {

using models::ask;
using models::AskOptions;
using models::code;
using models::default_session;
using models::kVersion;
using models::research;
using op::operate;

}  // namespace kelvane
