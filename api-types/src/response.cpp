#include "api-types/response.hpp"

namespace kalvex::api {

// The message-only envelope is the most common answer; its table is compiled here once.
template struct ApiResponse<Empty>;
template const record::RecordInfo& kalvex_record_info(record::Tag<ApiResponse<Empty>>);

}  // namespace kalvex::api
