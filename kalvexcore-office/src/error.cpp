#include "kalvexcore-office/error.hpp"

namespace kalvexcore_office {

std::string_view doc_type_text(DocType t) {
  switch (t) {
    case DocType::Word: return "word";
    case DocType::Excel: return "excel";
    case DocType::Ppt: return "ppt";
  }
  return "word";
}

std::string_view status_event_name(DocType t) {
  switch (t) {
    case DocType::Word: return "word-preview.status";
    case DocType::Excel: return "excel-preview.status";
    case DocType::Ppt: return "ppt-preview.status";
  }
  return "word-preview.status";
}

std::string_view proxy_route(DocType t) { return t == DocType::Ppt ? "ppt-proxy" : "office-watch-proxy"; }

std::string OfficeError::display() const {
  switch (kind) {
    case Kind::VqdxCliNotFound:
      return "VQDX-CLI not found (VQDX-CLI is bundled with Kalvex; reinstall the app if it is missing)";
    case Kind::StartFailed: return "preview start failed: " + text;
    case Kind::PortTimeout: return "port readiness timeout for " + text;
    case Kind::Io: return "IO error: " + text;
    case Kind::Snapshot: return "snapshot error: " + text;
    case Kind::Json: return "JSON error: " + text;
    case Kind::Conversion: return "conversion error: " + text;
    case Kind::ExternalToolNotFound: return "external tool not found: " + text;
  }
  return text;
}

kalvex::ApiError OfficeError::to_api_error() const {
  switch (kind) {
    case Kind::VqdxCliNotFound: return kalvex::ApiError::bad_request("VQDX-CLI not found");
    case Kind::ExternalToolNotFound: return kalvex::ApiError::bad_request(text + " is not installed");
    case Kind::PortTimeout: return kalvex::ApiError::internal("preview service readiness timeout for " + text);
    default: return kalvex::ApiError::internal(display());
  }
}

}  // namespace kalvexcore_office
