// The public KelvaneOperator over the operator layer's pipeline.
#include "kelvane/operator.h"

#include <filesystem>
#include <utility>

#include "contracts/operator_settings.h"
#include "operator/operator.h"

namespace kelvane {

namespace {

// Absolute, with links resolved as far as the path exists.
std::filesystem::path resolved(const std::string& path) {
  // Made absolute first, because weakly_canonical can leave a relative path relative when its
  // first part does not exist. With /srv as a link-free current directory and no "new" in it,
  // "new/../data" becomes "/srv/data".
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace

struct KelvaneOperator::Impl {
  // Arguments may be evaluated in any order, so settings_of must not read provider_secrets, which
  // is moved from in the same call.
  explicit Impl(OperatorOptions options) : op(settings_of(options), nullptr, std::move(options.provider_secrets)) {}

  // Static because it runs before `op`, the only member, has been constructed.
  static contracts::OperatorSettings settings_of(const OperatorOptions& options) {
    contracts::OperatorSettings settings;
    if (options.workspace_root) {
      settings.workspace_root = resolved(*options.workspace_root);
    }
    for (const std::string& root : options.external_skill_roots) {
      // Appended, as are the trusted skills below, so entries the settings hold by default stay in
      // front.
      settings.external_skill_roots.push_back(resolved(root));
    }
    settings.trusted_skills.insert(settings.trusted_skills.end(), options.trusted_skills.begin(),
                                   options.trusted_skills.end());
    settings.enable_memory = options.memory;
    return settings;
  }

  op::KelvaneOperator op;
};

namespace {

// Copies field by field, so a field added to the internal result stays out of the public struct
// until it is listed here.
OperatorResult public_result(const contracts::OperatorResult& result) {
  OperatorResult out;
  out.objective = result.objective;
  out.approach_taken = result.approach_taken;
  out.result = result.result;
  out.validation_status = result.validation_status;
  out.risks_or_limitations = result.risks_or_limitations;
  out.best_next_action = result.best_next_action;
  out.mission_id = result.mission_id;
  out.audit_log_path = result.audit_log_path;
  // Made from the internal result rather than from `out`, so it does not depend on which fields
  // were copied above.
  out.json = result.to_json();
  return out;
}

}  // namespace

KelvaneOperator::KelvaneOperator(OperatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

KelvaneOperator::~KelvaneOperator() = default;

OperatorResult KelvaneOperator::handle(const std::string& request, const MissionOptions& options) {
  return public_result(
      impl_->op.handle(request, options.confirmed, options.dry_run, options.resume_mission_id, options.memory_context));
}

std::string KelvaneOperator::handle_as_text(const std::string& request, const MissionOptions& options) {
  return impl_->op.handle_as_text(request, options.confirmed, options.dry_run, options.resume_mission_id,
                                  options.memory_context);
}

}  // namespace kelvane
