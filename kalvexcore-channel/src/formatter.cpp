// Platform text formatting. The patterns are compiled once per process, on
// first use, and shared read-only by every caller.
#include <re2/re2.h>

#include <charconv>
#include <memory>

#include "kalvexcore-channel/road.hpp"

namespace kalvex::channel {
namespace {

struct Patterns {
  // Markdown to Telegram HTML.
  RE2 code_block{"```(?:\\w*)\\n?([\\s\\S]*?)```"};
  RE2 inline_code{"`([^`]+)`"};
  RE2 bold_star{"\\*\\*(.+?)\\*\\*"};
  RE2 bold_under{"__(.+?)__"};
  RE2 italic_star{"\\*(.+?)\\*"};
  RE2 italic_under{"_(.+?)_"};
  RE2 link{"\\[([^\\]]+)\\]\\(([^)]+)\\)"};
  // HTML to Markdown.
  RE2 pre_code{"<pre><code[^>]*>([\\s\\S]*?)</code></pre>"};
  RE2 html_code{"<code>([^<]+)</code>"};
  RE2 html_b{"<b>([\\s\\S]*?)</b>"};
  RE2 html_strong{"<strong>([\\s\\S]*?)</strong>"};
  RE2 html_i{"<i>([\\s\\S]*?)</i>"};
  RE2 html_em{"<em>([\\s\\S]*?)</em>"};
  RE2 html_safe_link{"<a\\s+href=\"((?:https?://|mailto:|/)[^\"]*)\"[^>]*>([^<]*)</a>"};
  // Helpers.
  RE2 html_tag{"<[^>]+>"};
  RE2 hex{"&#x([0-9a-fA-F]+);"};
  RE2 dec{"&#(\\d+);"};
};

const Patterns& patterns() {
  static const Patterns p;  // a thread-safe one-time initialisation
  return p;
}

void replace_all(std::string& text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

std::string replace_literal(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Every match of a numeric reference becomes its character when the number
// is a Unicode scalar value; any other match stays as it was.
std::string decode_numeric(std::string_view text, const RE2& re, int base) {
  std::string out;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(match[1].data(), match[1].data() + match[1].size(), value, base);
    const bool ok = ec == std::errc() && end == match[1].data() + match[1].size() && value <= 0x10FFFF &&
                    !(value >= 0xD800 && value <= 0xDFFF);
    if (ok) {
      append_utf8(out, static_cast<char32_t>(value));
    } else {
      out.append(match[0].data(), match[0].size());
    }
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string strip_tags_loop(std::string_view text) {
  std::string current(text);
  while (true) {
    std::string next = current;
    replace_all(next, patterns().html_tag, "");
    if (next == current) return next;
    current = std::move(next);
  }
}

std::string decode_safe_entities(std::string_view text) {
  std::string out = replace_literal(std::string(text), "&quot;", "\"");
  out = replace_literal(std::move(out), "&#39;", "'");
  out = replace_literal(std::move(out), "&apos;", "'");
  out = decode_numeric(out, patterns().hex, 16);
  return decode_numeric(out, patterns().dec, 10);
}

std::string format_text_for_platform(std::string_view text, PluginType platform) {
  const Patterns& p = patterns();
  switch (platform) {
    case PluginType::Telegram: {
      std::string out = escape_html(text);
      replace_all(out, p.code_block, "<pre><code>\\1</code></pre>");
      replace_all(out, p.inline_code, "<code>\\1</code>");
      replace_all(out, p.bold_star, "<b>\\1</b>");
      replace_all(out, p.bold_under, "<b>\\1</b>");
      replace_all(out, p.italic_star, "<i>\\1</i>");
      replace_all(out, p.italic_under, "<i>\\1</i>");
      replace_all(out, p.link, "<a href=\"\\2\">\\1</a>");
      return out;
    }
    case PluginType::Lark:
    case PluginType::Dingtalk: {
      std::string out = decode_safe_entities(text);
      replace_all(out, p.pre_code, "```\n\\1```");
      replace_all(out, p.html_code, "`\\1`");
      replace_all(out, p.html_b, "**\\1**");
      replace_all(out, p.html_strong, "**\\1**");
      replace_all(out, p.html_i, "*\\1*");
      replace_all(out, p.html_em, "*\\1*");
      replace_all(out, p.html_safe_link, "[\\2](\\1)");
      return strip_tags_loop(out);
    }
    case PluginType::Weixin: {
      std::string out = decode_safe_entities(strip_tags_loop(text));
      out = replace_literal(std::move(out), "&amp;", "&");
      out = replace_literal(std::move(out), "&lt;", "<");
      out = replace_literal(std::move(out), "&gt;", ">");
      out = replace_literal(std::move(out), "&nbsp;", " ");
      std::erase_if(out, [](char c) { return c == '<' || c == '>'; });
      return out;
    }
    case PluginType::Slack:
    case PluginType::Discord: return escape_html(text);
  }
  return std::string(text);
}

}  // namespace kalvex::channel
