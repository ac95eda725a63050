// The service as AssistantRuleDispatcher: rule and skill texts of every
// class of assistant, and the clean-up of a deleted assistant's files.
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/rule_files.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

namespace fs = std::filesystem;
using kalvex::api::AssistantSource;
using kalvexcore_conversation::AssistantDispatchError;
using DispatchFailure = std::unexpected<AssistantDispatchError>;

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

DispatchFailure builtin_refusal(std::string_view what) {
  return DispatchFailure(to_dispatch_error(AssistantError::bad_request(std::string(what))));
}

}  // namespace

AssistantDispatchError to_dispatch_error(const AssistantError& error) {
  switch (error.kind()) {
    case AssistantError::Kind::NotFound: return AssistantDispatchError::not_found(error.message());
    case AssistantError::Kind::BadRequest: return AssistantDispatchError::invalid_request(error.message());
    case AssistantError::Kind::Internal: return AssistantDispatchError::internal(error.message());
    case AssistantError::Kind::Forbidden:
    case AssistantError::Kind::Conflict: break;
  }
  return AssistantDispatchError::internal(error.to_string());
}

fs::path AssistantService::rule_folder() const { return deps_.data_dir / kRuleFolder; }
fs::path AssistantService::skill_folder() const { return deps_.data_dir / kSkillFolder; }

std::string AssistantService::read_user_rule_with_fallback(std::string_view assistant_id,
                                                           std::optional<std::string_view> locale) const {
  return read_user_md_with_fallback(rule_folder(), assistant_id, locale);
}

std::string AssistantService::read_builtin_rule_with_fallback(std::string_view assistant_id,
                                                              std::optional<std::string_view> locale) const {
  const auto utf8 = [](std::optional<std::string> bytes) -> std::optional<std::string> {
    if (bytes && kalvex::text::is_utf8(*bytes)) return bytes;
    return std::nullopt;
  };
  if (locale) {
    const std::string_view trimmed = kalvex::text::trim(*locale);
    if (!trimmed.empty()) {
      if (auto text = utf8(deps_.builtin->rule_bytes(assistant_id, trimmed))) return std::move(*text);
      if (trimmed == kFallbackRuleLocale) return {};
    }
  }
  if (auto text = utf8(deps_.builtin->rule_bytes(assistant_id, kFallbackRuleLocale))) return std::move(*text);
  return {};
}

AssistantService::DispatchResult<std::string> AssistantService::read_rule(std::string assistant_id,
                                                                          std::optional<std::string> locale) {
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) {
    co_return read_builtin_rule_with_fallback(assistant_id, view_of(locale));
  }
  auto work = [this, id = std::move(assistant_id), locale = std::move(locale)] {
    return read_user_rule_with_fallback(id, view_of(locale));
  };
  co_return co_await kalvex::blocking(std::move(work));
}

AssistantService::DispatchResult<std::string> AssistantService::read_skill(std::string assistant_id,
                                                                           std::optional<std::string> locale) {
  // No fallback to other locales for skills.
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) co_return std::string();
  auto work = [folder = skill_folder(), id = std::move(assistant_id), locale = std::move(locale)] {
    return read_assistant_md_with_legacy(folder, id, view_of(locale));
  };
  co_return co_await kalvex::blocking(std::move(work));
}

AssistantService::DispatchResult<void> AssistantService::write_rule(std::string assistant_id,
                                                                    std::optional<std::string> locale,
                                                                    std::string content) {
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) {
    co_return builtin_refusal("Cannot write rule for built-in assistant");
  }
  auto work = [path = assistant_md_path(rule_folder(), assistant_id, view_of(locale)), content = std::move(content)] {
    return write_assistant_md(path, content);
  };
  auto written = co_await kalvex::blocking(std::move(work));
  if (!written) co_return DispatchFailure(to_dispatch_error(written.error()));
  co_return std::expected<void, AssistantDispatchError>();
}

AssistantService::DispatchResult<void> AssistantService::write_skill(std::string assistant_id,
                                                                     std::optional<std::string> locale,
                                                                     std::string content) {
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) {
    co_return builtin_refusal("Cannot write skill for built-in assistant");
  }
  auto work = [path = assistant_md_path(skill_folder(), assistant_id, view_of(locale)), content = std::move(content)] {
    return write_assistant_md(path, content);
  };
  auto written = co_await kalvex::blocking(std::move(work));
  if (!written) co_return DispatchFailure(to_dispatch_error(written.error()));
  co_return std::expected<void, AssistantDispatchError>();
}

AssistantService::DispatchResult<bool> AssistantService::delete_rule(std::string assistant_id) {
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) {
    co_return builtin_refusal("Cannot delete rule for built-in assistant");
  }
  auto work = [folder = rule_folder(), id = std::move(assistant_id)] { return remove_assistant_md_files(folder, id); };
  co_return co_await kalvex::blocking(std::move(work));
}

AssistantService::DispatchResult<bool> AssistantService::delete_skill(std::string assistant_id) {
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) {
    co_return builtin_refusal("Cannot delete skill for built-in assistant");
  }
  auto work = [folder = skill_folder(), id = std::move(assistant_id)] { return remove_assistant_md_files(folder, id); };
  co_return co_await kalvex::blocking(std::move(work));
}

boost::asio::awaitable<void> AssistantService::cleanup_user_assets(std::string assistant_id) {
  // The avatar of another live assistant whose id begins with this one and a
  // dot stays; when that cannot be told, the avatar files stay too.
  auto spared = co_await spared_avatar_stems(assistant_id);
  if (!spared) {
    kalvex::log::warn(detail::kServiceTarget, "kept avatar files of deleted assistant",
                      {{"assistant_id", assistant_id}, {"error", spared.error().to_string()}});
  }
  auto work = [this, id = std::move(assistant_id), spared = std::move(spared)] {
    remove_assistant_md_files(rule_folder(), id);
    remove_assistant_md_files(skill_folder(), id);
    if (spared) remove_assistant_avatar_files(avatar_folder(), id, *spared);
  };
  co_await kalvex::blocking(std::move(work));
}

}  // namespace kalvexcore_assistant
