#pragma once
// The document kinds of the office previews and the error of the whole
// office subsystem.
#include <string>
#include <string_view>

#include "kalvexcore-common/error.hpp"

namespace kalvexcore_office {

enum class DocType { Word, Excel, Ppt };

std::string_view doc_type_text(DocType t);          // "word", "excel", "ppt"
std::string_view status_event_name(DocType t);      // "word-preview.status", ...
std::string_view proxy_route(DocType t);            // "office-watch-proxy" or "ppt-proxy"

struct OfficeError {
  enum class Kind { VqdxCliNotFound, StartFailed, PortTimeout, Io, Snapshot, Json, Conversion, ExternalToolNotFound };
  Kind kind = Kind::Io;
  std::string text;  // what the variant carries

  static OfficeError not_found() { return {Kind::VqdxCliNotFound, {}}; }
  static OfficeError start_failed(std::string t) { return {Kind::StartFailed, std::move(t)}; }
  static OfficeError port_timeout(std::string path) { return {Kind::PortTimeout, std::move(path)}; }
  static OfficeError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static OfficeError json(std::string t) { return {Kind::Json, std::move(t)}; }
  static OfficeError conversion(std::string t) { return {Kind::Conversion, std::move(t)}; }
  static OfficeError tool_missing(std::string t) { return {Kind::ExternalToolNotFound, std::move(t)}; }

  // "preview start failed: ...", "IO error: ..." and the like.
  std::string display() const;
  kalvex::ApiError to_api_error() const;
  friend bool operator==(const OfficeError&, const OfficeError&) = default;
};

}  // namespace kalvexcore_office
