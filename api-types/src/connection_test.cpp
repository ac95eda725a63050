#include "api-types/connection_test.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(TestBedrockConnectionRequest) { f.field(&R::bedrock_config, "bedrock_config"); }

}  // namespace kalvex::api
