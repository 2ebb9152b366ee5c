// Model routing: KelvaneRouter (scores every model of the registered
// providers and falls back down the ranking) and KelvaneSession (the router
// with its quota guardian and discovery engine, a blocking ask and a short
// conversation history). See the contract comments of each class.
#pragma once

#include "models/model_router.h"
#include "models/session.h"

namespace kelvane {

using models::KelvaneResponse;
using models::KelvaneRouter;
using models::KelvaneSession;
using models::Message;
using models::SessionOptions;
using models::TaskType;

}  // namespace kelvane
