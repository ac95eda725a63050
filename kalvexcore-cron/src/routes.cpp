#include "kalvexcore-cron/routes.hpp"

#include <type_traits>

#include "api-types/response.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_cron::routes {

namespace {

namespace api = kalvex::api;
using kalvex::ApiError;
using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;
using State = CronRouterState;

constexpr std::string_view kUserHeader = "x-kalvexcore-user-id";
constexpr std::string_view kConversationHeader = "x-kalvexcore-conversation-id";

Response failure(const CronError& error) { return Response::from(error.to_api_error().into_response()); }
Response failure(const ApiError& error) { return Response::from(error.into_response()); }

template <class T>
Response ok(T data, std::uint16_t status = 200) {
  return Response::from(api::ApiResponse<T>::ok(std::move(data)).into_response(status));
}
Response ok_empty() { return Response::from(api::ApiResponse<>{}.into_response()); }

std::vector<api::CronJobResponse> responses(const std::vector<CronJob>& jobs) {
  std::vector<api::CronJobResponse> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) out.push_back(cron_job_to_response(job));
  return out;
}

struct NoJobBody {};

// What a job route reads before it calls the service, in the order of its
// rejections: the signed-in user (every job route requires one, though jobs
// belong to none), the job id of the path where the route has one, and the
// JSON body where it takes one.
template <class Body = NoJobBody>
struct JobInput {
  std::string user_id;
  std::string id;
  Body body{};
};

enum class JobPath : bool { NoId, Id };

template <class Body = NoJobBody>
kalvex::http::Extracted<JobInput<Body>> job_input(Request& req, JobPath path = JobPath::Id) {
  auto user = kalvex::http::extension<kalvex::auth::CurrentUser>(req);
  if (!user) return std::unexpected(std::move(user.error()));
  JobInput<Body> in;
  in.user_id = user->get().id;
  if (path == JobPath::Id) {
    auto id = kalvex::http::path_param(req, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    in.id = std::move(*id);
  }
  if constexpr (!std::is_same_v<Body, NoJobBody>) {
    auto body = kalvex::http::record_body<Body>(req);
    if (!body) return std::unexpected(std::move(body.error()));
    in.body = std::move(*body);
  }
  return in;
}

// The acting user and conversation of a helper call, and outside local mode
// the signed-in user, who must be the acting one.
struct HelperContext {
  std::string user_id;
  std::string conversation_id;
  std::optional<std::string> signed_in_user;
};
std::expected<HelperContext, Response> helper_context(const State& st, Request& req) {
  auto user = header_value(req.headers, kUserHeader);
  if (!user) return std::unexpected(failure(user.error()));
  auto conversation = header_value(req.headers, kConversationHeader);
  if (!conversation) return std::unexpected(failure(conversation.error()));
  HelperContext ctx{std::move(*user), std::move(*conversation), std::nullopt};
  if (!st.local) {
    auto current = kalvex::http::extension<kalvex::auth::CurrentUser>(req);
    if (!current) return std::unexpected(std::move(current.error()));
    ctx.signed_in_user = current->get().id;
  }
  return ctx;
}

template <class T>
kalvex::http::Extracted<T> read_query(const Request& req) {
  return kalvex::http::query<T>(req, [](const kalvex::http::Params& p) -> std::expected<T, std::string> {
    auto r = kalvex::from_query<T>(p);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  });
}

Reply list_jobs(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input(req, JobPath::NoId);
  if (!in) co_return std::move(in.error());
  auto q = read_query<api::ListCronJobsQuery>(req);
  if (!q) co_return std::move(q.error());
  auto jobs = co_await service->list_jobs(std::move(q->conversation_id), true);
  if (!jobs) co_return failure(jobs.error());
  co_return ok(responses(*jobs));
}

Reply create_job(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input<api::CreateCronJobRequest>(req, JobPath::NoId);
  if (!in) co_return std::move(in.error());
  auto job = co_await service->add_job(std::move(in->body));
  if (!job) co_return failure(job.error());
  co_return ok(cron_job_to_response(*job), 201);
}

Reply get_job(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input(req);
  if (!in) co_return std::move(in.error());
  auto job = co_await service->get_job(std::move(in->id));
  if (!job) co_return failure(job.error());
  co_return ok(cron_job_to_response(*job));
}

Reply update_job(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input<api::UpdateCronJobRequest>(req);
  if (!in) co_return std::move(in.error());
  auto job = co_await service->update_job(std::move(in->id), std::move(in->body));
  if (!job) co_return failure(job.error());
  co_return ok(cron_job_to_response(*job));
}

Reply delete_job(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input(req);
  if (!in) co_return std::move(in.error());
  auto removed = co_await service->remove_job(std::move(in->id));
  if (!removed) co_return failure(removed.error());
  co_return ok_empty();
}

Reply run_now(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input(req);
  if (!in) co_return std::move(in.error());
  auto conversation = co_await service->run_now(std::move(in->id));
  if (!conversation) co_return failure(conversation.error());
  co_return ok(api::RunNowResponse{std::move(*conversation)});
}

Reply create_conversation_cron(State& st, Request& req) {
  auto service = st.service;
  auto ctx = helper_context(st, req);
  if (!ctx) co_return std::move(ctx.error());
  auto body = kalvex::http::record_body<api::CreateConversationCronRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await service->create_for_conversation_helper(std::move(ctx->user_id), std::move(ctx->conversation_id),
                                                                  std::move(*body), std::move(ctx->signed_in_user));
  if (!created) co_return failure(created.error());
  co_return ok(std::move(*created));
}

Reply list_conversation_cron(State& st, Request& req) {
  auto service = st.service;
  auto ctx = helper_context(st, req);
  if (!ctx) co_return std::move(ctx.error());
  auto jobs = co_await service->list_for_conversation_helper(std::move(ctx->user_id), std::move(ctx->conversation_id),
                                                             std::move(ctx->signed_in_user));
  if (!jobs) co_return failure(jobs.error());
  co_return ok(responses(*jobs));
}

Reply update_conversation_cron(State& st, Request& req) {
  auto service = st.service;
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto ctx = helper_context(st, req);
  if (!ctx) co_return std::move(ctx.error());
  auto body = kalvex::http::record_body<api::UpdateConversationCronRequest>(req);
  if (!body) co_return std::move(body.error());
  auto job = co_await service->update_for_conversation_helper(std::move(ctx->user_id), std::move(ctx->conversation_id),
                                                              std::move(*id), std::move(*body),
                                                              std::move(ctx->signed_in_user));
  if (!job) co_return failure(job.error());
  co_return ok(cron_job_to_response(*job));
}

Reply system_resume(State& st, Request& req) {
  auto service = st.service;
  const auto flag = req.headers.first("x-kalvexcore-internal");
  if (!flag || *flag != "1") co_return failure(ApiError::forbidden("internal route"));
  co_await service->handle_system_resume();
  co_return ok_empty();
}

Reply list_conversations_by_cron_job(State& st, Request& req) {
  auto conversations = st.conversations;
  auto in = job_input(req);
  if (!in) co_return std::move(in.error());
  auto listed = co_await conversations.list_by_cron_job(std::move(in->user_id), std::move(in->id));
  if (!listed) co_return failure(listed.error().to_api_error());
  co_return ok(std::move(*listed));
}

Reply has_skill(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input(req);
  if (!in) co_return std::move(in.error());
  auto has = co_await service->has_skill(std::move(in->id));
  if (!has) co_return failure(has.error());
  co_return ok(api::HasSkillResponse{*has});
}

Reply save_skill(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input<api::SaveCronSkillRequest>(req);
  if (!in) co_return std::move(in.error());
  auto saved = co_await service->save_skill(std::move(in->id), std::move(in->body.content));
  if (!saved) co_return failure(saved.error());
  co_return ok_empty();
}

Reply delete_skill(State& st, Request& req) {
  auto service = st.service;
  auto in = job_input(req);
  if (!in) co_return std::move(in.error());
  auto deleted = co_await service->delete_skill(std::move(in->id));
  if (!deleted) co_return failure(deleted.error());
  co_return ok_empty();
}

}  // namespace

std::expected<std::string, ApiError> header_value(const kalvex::http::Headers& headers, std::string_view name) {
  if (auto value = headers.first(name)) {
    const bool visible = std::all_of(value->begin(), value->end(), [](unsigned char c) {
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (visible) {
      const auto trimmed = kalvex::text::trim(*value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(ApiError::bad_request("missing required header: " + std::string(name)));
}

kalvex::http::RouteGroup cron_routes(std::shared_ptr<CronRouterState> state) {
  using kalvex::http::with_state;
  auto& st = state;
  kalvex::http::RouteGroup g;
  g.get("/api/cron/jobs", with_state(st, list_jobs));
  g.post("/api/cron/jobs", with_state(st, create_job));
  g.get("/api/cron/jobs/{id}", with_state(st, get_job));
  g.put("/api/cron/jobs/{id}", with_state(st, update_job));
  g.del("/api/cron/jobs/{id}", with_state(st, delete_job));
  g.post("/api/cron/jobs/{id}/run", with_state(st, run_now));
  g.post("/api/internal/conversation-cron/create", with_state(st, create_conversation_cron));
  g.get("/api/internal/conversation-cron/list", with_state(st, list_conversation_cron));
  g.put("/api/internal/conversation-cron/jobs/{id}", with_state(st, update_conversation_cron));
  g.post("/api/cron/internal/system-resume", with_state(st, system_resume));
  g.get("/api/cron/jobs/{id}/conversations", with_state(st, list_conversations_by_cron_job));
  g.get("/api/cron/jobs/{id}/skill", with_state(st, has_skill));
  g.post("/api/cron/jobs/{id}/skill", with_state(st, save_skill));
  g.del("/api/cron/jobs/{id}/skill", with_state(st, delete_skill));
  return g;
}

}  // namespace kalvexcore_cron::routes
