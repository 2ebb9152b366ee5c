// The agent runtime for message gateways: KelvaneAgentRuntime takes one
// GatewayEnvelope at a time and answers with an AgentReply, one lane per
// conversation, with Markdown memory and a heartbeat (HeartbeatReport).
#pragma once

#include "agent/agent_runtime.h"

namespace kelvane {

using agent::AgentReply;
using agent::AgentRuntimeSettings;
using agent::GatewayEnvelope;
using agent::HeartbeatReport;
using agent::KelvaneAgentRuntime;

}  // namespace kelvane
