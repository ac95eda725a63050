#include "cron_expr.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_cron::detail {

namespace {

enum class Field { Second, Minute, Hour, Day, Month, Weekday, Year };

constexpr std::string_view field_name(Field f) {
  switch (f) {
    case Field::Second: return "second";
    case Field::Minute: return "minute";
    case Field::Hour: return "hour";
    case Field::Day: return "day";
    case Field::Month: return "month";
    case Field::Weekday: return "dayOfWeek";
    case Field::Year: return "year";
  }
  return "";
}

// Index space of each field: values are stored at value + offset.
constexpr int field_size(Field f) {
  switch (f) {
    case Field::Second:
    case Field::Minute: return 60;
    case Field::Hour: return 24;
    case Field::Day: return 31;
    case Field::Month: return 12;
    case Field::Weekday: return 7;
    case Field::Year: return 10000;
  }
  return 0;
}
constexpr int field_offset(Field f) { return (f == Field::Day || f == Field::Month) ? -1 : 0; }

constexpr std::uint8_t kAnyWeek = 63;
constexpr std::uint8_t kLastWeek = 32;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Case-insensitive replacement of every name by its number, in table order.
std::string replace_names(std::string text, std::span<const std::pair<std::string_view, std::string_view>> names) {
  for (const auto& [name, number] : names) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (i + name.size() <= text.size() && lower(std::string_view(text).substr(i, name.size())) == name) {
        out += number;
        i += name.size();
      } else {
        out += text[i++];
      }
    }
    text = std::move(out);
  }
  return text;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMonthNames{{{"jan", "1"},
                                                                                      {"feb", "2"},
                                                                                      {"mar", "3"},
                                                                                      {"apr", "4"},
                                                                                      {"may", "5"},
                                                                                      {"jun", "6"},
                                                                                      {"jul", "7"},
                                                                                      {"aug", "8"},
                                                                                      {"sep", "9"},
                                                                                      {"oct", "10"},
                                                                                      {"nov", "11"},
                                                                                      {"dec", "12"}}};
// "fri-sun" is the range 5-7.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDayNames{{{"-sun", "-7"},
                                                                                   {"sun", "0"},
                                                                                   {"mon", "1"},
                                                                                   {"tue", "2"},
                                                                                   {"wed", "3"},
                                                                                   {"thu", "4"},
                                                                                   {"fri", "5"},
                                                                                   {"sat", "6"}}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNicknames{{{"@yearly", "0 0 1 1 *"},
                                                                                    {"@annually", "0 0 1 1 *"},
                                                                                    {"@monthly", "0 0 1 * *"},
                                                                                    {"@weekly", "0 0 * * 0"},
                                                                                    {"@daily", "0 0 * * *"},
                                                                                    {"@midnight", "0 0 * * *"},
                                                                                    {"@hourly", "0 * * * *"}}};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits to a number, capped so that huge values stay out of every range.
std::optional<int> read_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > 1000000) v = 1000000;
  }
  return static_cast<int>(v);
}

}  // namespace

class PatternBuilder {
 public:
  explicit PatternBuilder(CronPattern& p) : p_(p) {}

  std::expected<void, std::string> part(Field f, std::string_view text) {
    if (text.empty()) {
      if (f == Field::Day && (p_.last_day_of_month_ || p_.last_weekday_)) return {};
      return std::unexpected("configuration entry " + std::string(field_name(f)) + " (" + std::string(text) +
                             ") is empty, check for trailing spaces");
    }
    if (text == "*") {
      if (f == Field::Year) return {};  // any year: never looked up
      for (int i = 0; i < field_size(f); ++i) set(f, i, kAnyWeek);
      return {};
    }
    if (text.find(',') != std::string_view::npos) {
      std::size_t start = 0;
      while (true) {
        const auto comma = text.find(',', start);
        auto r = part(f, text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!r) return r;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return {};
    }
    const bool has_range = text.find('-') != std::string_view::npos;
    const bool has_step = text.find('/') != std::string_view::npos;
    if (has_range || has_step) {
      if (text.find_first_of("Ww") != std::string_view::npos) {
        return std::unexpected(std::string("W is not allowed in ranges or steps"));
      }
    }
    auto nth = extract_nth(f, text);
    if (!nth) return std::unexpected(nth.error());
    auto [body, flag] = *nth;
    if (has_range && has_step) return range(f, body, flag, true, text);
    if (has_range) return range(f, body, flag, false, text);
    if (has_step) return step(f, body, flag, text);
    return number(f, body, flag, text);
  }

 private:
  // A "#k" or trailing "L" of the day of week: the body and its week flag.
  std::expected<std::pair<std::string_view, std::uint8_t>, std::string> extract_nth(Field f, std::string_view text) {
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
      if (f != Field::Weekday) return std::unexpected(std::string("nth (#) only allowed in day-of-week field"));
      const auto k = read_number(text.substr(hash + 1));
      if (!k || *k < 1 || *k > 5) {
        return std::unexpected("nth weekday out of range, should be 1-5 or L: '" + std::string(text) + "'");
      }
      return std::pair{text.substr(0, hash), static_cast<std::uint8_t>(1u << (*k - 1))};
    }
    if (!text.empty() && (text.back() == 'L' || text.back() == 'l')) {
      if (f != Field::Weekday) return std::unexpected(std::string("L modifier only allowed in day-of-week field"));
      return std::pair{text.substr(0, text.size() - 1), kLastWeek};
    }
    return std::pair{text, kAnyWeek};
  }

  std::expected<void, std::string> set_value(Field f, int value, std::uint8_t flag) {
    if (f == Field::Weekday) {
      if (value == 7) value = 0;
      if (value < 0 || value > 6) return std::unexpected("Invalid value for dayOfWeek: " + std::to_string(value));
    } else if (f == Field::Year) {
      if (value < 1 || value >= 10000) {
        return std::unexpected("Invalid value for year: " + std::to_string(value) + " (supported range: 1-9999)");
      }
    } else if (value < 0 || value >= field_size(f)) {
      return std::unexpected("Invalid value for " + std::string(field_name(f)) + ": " + std::to_string(value));
    }
    set(f, value, flag);
    return {};
  }

  void set(Field f, int i, std::uint8_t flag) {
    switch (f) {
      case Field::Second: p_.seconds_.set(i); break;
      case Field::Minute: p_.minutes_.set(i); break;
      case Field::Hour: p_.hours_.set(i); break;
      case Field::Day: p_.days_.set(i); break;
      case Field::Month: p_.months_.set(i); break;
      case Field::Weekday:
        if (i == 7) i = 0;
        p_.weekdays_[i] = flag == kAnyWeek ? kAnyWeek : static_cast<std::uint8_t>(p_.weekdays_[i] | flag);
        break;
      case Field::Year:
        if (i >= 1) p_.years_[i] = true;
        break;
    }
  }

  std::expected<void, std::string> number(Field f, std::string_view body, std::uint8_t flag, std::string_view text) {
    bool nearest = false;
    if (!body.empty() && (body.back() == 'W' || body.back() == 'w')) {
      if (f != Field::Day) return std::unexpected(std::string("Nearest weekday modifier (W) only allowed in day-of-month"));
      nearest = true;
      body.remove_suffix(1);
    }
    const auto v = read_number(body);
    if (!v) return std::unexpected(std::string(field_name(f)) + " is not a number: '" + std::string(text) + "'");
    const int index = *v + field_offset(f);
    if (nearest) {
      if (index < 0 || index >= 31) return std::unexpected("Invalid value for nearestWeekdays: " + std::to_string(index));
      p_.nearest_days_.set(index);
      return {};
    }
    return set_value(f, index, flag);
  }

  std::expected<void, std::string> range(Field f, std::string_view body, std::uint8_t flag, bool stepped,
                                         std::string_view text) {
    std::string_view span = body;
    int by = 1;
    if (stepped) {
      const auto slash = body.find('/');
      span = body.substr(0, slash);
      const auto s = read_number(body.substr(slash + 1));
      if (!s) return std::unexpected("illegal range with stepping: '" + std::string(text) + "'");
      by = *s;
    }
    const auto dash = span.find('-');
    if (dash == std::string_view::npos || span.find('-', dash + 1) != std::string_view::npos) {
      return std::unexpected("illegal range: '" + std::string(text) + "'");
    }
    const auto lo = read_number(span.substr(0, dash));
    const auto hi = read_number(span.substr(dash + 1));
    if (!lo || !hi) return std::unexpected("illegal range: '" + std::string(text) + "'");
    const int from = *lo + field_offset(f);
    const int to = *hi + field_offset(f);
    if (from > to) return std::unexpected("From value is larger than to value: '" + std::string(text) + "'");
    if (stepped) {
      if (by == 0) return std::unexpected(std::string("illegal stepping: 0"));
      if (by > field_size(f)) {
        return std::unexpected("steps cannot be greater than maximum value of part (" +
                               std::to_string(field_size(f)) + ")");
      }
    }
    for (int v = from; v <= to; v += by) {
      auto r = set_value(f, v, flag);
      if (!r) return r;
    }
    return {};
  }

  std::expected<void, std::string> step(Field f, std::string_view body, std::uint8_t flag, std::string_view text) {
    const auto slash = body.find('/');
    if (body.find('/', slash + 1) != std::string_view::npos) {
      return std::unexpected("illegal stepping: '" + std::string(text) + "'");
    }
    const auto prefix = body.substr(0, slash);
    if (prefix != "*") {
      return std::unexpected("stepping needs a wildcard (*/step) or a range (min-max/step): '" + std::string(text) +
                             "'");
    }
    const auto s = read_number(body.substr(slash + 1));
    if (!s) return std::unexpected(std::string("illegal stepping: (NaN)"));
    if (*s == 0) return std::unexpected(std::string("illegal stepping: 0"));
    if (*s > field_size(f)) {
      return std::unexpected("steps cannot be greater than maximum value of part (" + std::to_string(field_size(f)) +
                             ")");
    }
    for (int i = 0; i < field_size(f); i += *s) {
      if (f == Field::Year && i == 0) continue;
      set(f, i, flag);
    }
    return {};
  }

  CronPattern& p_;
};

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = kalvex::text::next_code_point(text, i);
    if (kalvex::text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::expected<CronPattern, std::string> CronPattern::parse(std::string_view expression) {
  std::string text(kalvex::text::trim(expression));
  if (text.find('@') != std::string::npos) {
    const std::string key = lower(text);
    for (const auto& [name, form] : kNicknames) {
      if (key == name) text = form;
    }
  }
  const auto views = split_fields(text);
  if (views.size() < 5 || views.size() > 7) {
    return std::unexpected("invalid configuration format ('" + text +
                           "'), exactly five, six, or seven space separated parts are required");
  }
  std::vector<std::string> parts(views.begin(), views.end());
  if (parts.size() == 5) parts.insert(parts.begin(), "0");
  if (parts.size() == 6) parts.emplace_back("*");
  for (auto& p : parts) std::replace(p.begin(), p.end(), '?', '*');

  CronPattern out;
  std::string upper_dom = parts[3];
  for (char& c : upper_dom) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper_dom == "LW") {
    out.last_weekday_ = true;
    parts[3].clear();
  } else if (upper_dom.find('L') != std::string::npos) {
    std::erase_if(parts[3], [](char c) { return c == 'L' || c == 'l'; });
    out.last_day_of_month_ = true;
  }
  out.star_dom_ = parts[3] == "*";
  out.star_year_ = parts[6] == "*";
  if (!out.star_year_) out.years_.assign(10000, false);
  if (parts[4].size() >= 3) parts[4] = replace_names(parts[4], kMonthNames);
  if (parts[5].size() >= 3) parts[5] = replace_names(parts[5], kDayNames);
  if (!parts[5].empty() && parts[5][0] == '+') {
    out.both_days_ = true;
    parts[5].erase(0, 1);
    if (parts[5].empty()) return std::unexpected(std::string("Day-of-week field cannot be empty after '+' modifier"));
  }
  out.star_dow_ = parts[5] == "*";

  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view allowed = i == 3 ? "/*0123456789,-WwLl" : i == 5 ? "/*0123456789,-#Ll" : "/*0123456789,-";
    if (parts[i].find_first_not_of(allowed) != std::string::npos) {
      return std::unexpected("configuration entry " + std::to_string(i) + " (" + parts[i] +
                             ") contains illegal characters");
    }
  }
  PatternBuilder b(out);
  constexpr Field kOrder[] = {Field::Second, Field::Minute,  Field::Hour, Field::Day,
                              Field::Month,  Field::Weekday, Field::Year};
  for (std::size_t i = 0; i < 7; ++i) {
    if (auto r = b.part(kOrder[i], parts[i]); !r) return std::unexpected(r.error());
  }
  auto single = [](const std::string& text, std::size_t count) {
    return text.find('*') == std::string::npos && text.find('/') == std::string::npos && count == 1;
  };
  out.fixed_time_ = single(parts[0], out.seconds_.count()) && single(parts[1], out.minutes_.count()) &&
                    single(parts[2], out.hours_.count());
  return out;
}

// ---- calendar -------------------------------------------------------------------------------

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

int weekday_of(std::int64_t y, int m, int d) {
  // Days from civil (proleptic Gregorian), then 1970-01-01 was a Thursday.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

namespace {
int nearest_weekday(std::int64_t year, int month, int n) {
  const int last = days_in_month(year, month);
  if (n > last) return -1;
  const int w = weekday_of(year, month, n);
  if (w == 0) return n == last ? n - 2 : n + 1;
  if (w == 6) return n == 1 ? n + 2 : n - 1;
  return n;
}
int last_weekday(std::int64_t year, int month) {
  const int last = days_in_month(year, month);
  const int w = weekday_of(year, month, last);
  if (w == 0) return last - 2;
  if (w == 6) return last - 1;
  return last;
}
}  // namespace

bool CronPattern::day_matches(std::int64_t year, int month, int day) const {
  auto dom = [&] {
    if (days_[day - 1]) return true;
    if (last_day_of_month_ && day == days_in_month(year, month)) return true;
    if (last_weekday_ && day == last_weekday(year, month)) return true;
    if (nearest_days_.any()) {
      for (int n = 1; n <= 31; ++n) {
        if (nearest_days_[n - 1] && nearest_weekday(year, month, n) == day) return true;
      }
    }
    return false;
  };
  auto dow = [&] {
    const int w = weekday_of(year, month, day);
    const std::uint8_t mask = weekdays_[w];
    if (mask == 0) return false;
    if (mask == kAnyWeek) return true;
    const int nth = (day - 1) / 7 + 1;
    if (mask & (1u << (nth - 1))) return true;
    if ((mask & kLastWeek) && day + 7 > days_in_month(year, month)) return true;
    return false;
  };
  if (both_days_) return dom() && dow();
  if (star_dom_ && star_dow_) return true;
  if (star_dom_) return dow();
  if (star_dow_) return dom();
  return dom() || dow();
}

std::optional<CivilTime> CronPattern::next_match(CivilTime c) const {
  auto next_day = [](CivilTime& t) {
    t.hour = t.minute = t.second = 0;
    if (++t.day > days_in_month(t.year, t.month)) {
      t.day = 1;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
    }
  };
  while (true) {
    if (c.year > 9999) return std::nullopt;
    if (!star_year_) {
      std::int64_t y = std::max<std::int64_t>(c.year, 1);
      while (y <= 9999 && !years_[static_cast<std::size_t>(y)]) ++y;
      if (y > 9999) return std::nullopt;
      if (y != c.year) {
        c = CivilTime{y, 1, 1, 0, 0, 0};
        continue;
      }
    }
    if (!months_[c.month - 1]) {
      int m = c.month + 1;
      while (m <= 12 && !months_[m - 1]) ++m;
      if (m > 12) {
        c = CivilTime{c.year + 1, 1, 1, 0, 0, 0};
      } else {
        c = CivilTime{c.year, m, 1, 0, 0, 0};
      }
      continue;
    }
    if (!day_matches(c.year, c.month, c.day)) {
      const int month = c.month;
      next_day(c);
      if (c.month != month) continue;
      continue;
    }
    if (!hours_[c.hour]) {
      int h = c.hour + 1;
      while (h < 24 && !hours_[h]) ++h;
      if (h >= 24) {
        next_day(c);
      } else {
        c.hour = h;
        c.minute = c.second = 0;
      }
      continue;
    }
    if (!minutes_[c.minute]) {
      int m = c.minute + 1;
      while (m < 60 && !minutes_[m]) ++m;
      if (m >= 60) {
        c.minute = c.second = 0;
        if (++c.hour >= 24) next_day(c);
      } else {
        c.minute = m;
        c.second = 0;
      }
      continue;
    }
    if (!seconds_[c.second]) {
      int s = c.second + 1;
      while (s < 60 && !seconds_[s]) ++s;
      if (s >= 60) {
        c.second = 0;
        if (++c.minute >= 60) {
          c.minute = 0;
          if (++c.hour >= 24) next_day(c);
        }
      } else {
        c.second = s;
      }
      continue;
    }
    return c;
  }
}

}  // namespace kalvexcore_cron::detail
