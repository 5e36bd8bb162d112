#include "composer/validation/builtins.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "composer/path_utils.hpp"
#include "composer/utf8.hpp"

namespace zelk::composer {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// A proleptic Gregorian date and time of day, with a year of any size.
struct CivilTime {
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm, widened to 64 bits).
CivilTime civil_time(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t of_day = seconds - days * kSecondsPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilTime{year,
                     month,
                     day,
                     static_cast<unsigned>(of_day / 3600),
                     static_cast<unsigned>(of_day % 3600 / 60),
                     static_cast<unsigned>(of_day % 60)};
}

// Appends `value` in decimal, zero-padded to `width` digits at least.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(width > count ? width - count : 0, '0');
    while (count != 0) {
        out += digits[--count];
    }
}

// The date part of both texts: the year with four zero-padded digits at least (a "-" in front
// of years before 0, negated as unsigned so that the most negative year cannot overflow),
// month and day.
std::string date_text(const CivilTime& t) {
    std::string text;
    text.reserve(32);
    if (t.year < 0) {
        text += '-';
        append_padded(text, 0 - static_cast<std::uint64_t>(t.year), 4);
    } else {
        append_padded(text, static_cast<std::uint64_t>(t.year), 4);
    }
    text += '-';
    append_padded(text, t.month, 2);
    text += '-';
    append_padded(text, t.day, 2);
    return text;
}

// The first valid UTF-8 value among the environment variables `names`, tried in order.
std::optional<std::string> first_valid_environment_value(std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        std::optional<std::string> value = environment_value(name);
        if (value && !utf8_first_invalid(*value)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string template_name_text(const std::filesystem::path& template_path) {
    // A trailing "." or separator names no file of its own; ".." and a bare root name none at all.
    const std::string_view name = final_file_name(template_path.native());
    if (name.empty() || name == "..") {
        return "unknown";
    }
    return utf8_lossy(name);
}

std::string host_name_text() {
    return first_valid_environment_value({"HOSTNAME", "COMPUTERNAME"}).value_or("unknown");
}

std::string user_name_text() {
    // The first variable present decides; an invalid value does not fall back to the other.
    std::optional<std::string> value = environment_value("USER");
    if (!value) {
        value = environment_value("USERNAME");
    }
    if (!value || utf8_first_invalid(*value)) {
        return "unknown";
    }
    return std::move(*value);
}

}  // namespace

bool is_builtin_variable_name(std::string_view name) {
    return std::ranges::find(kBuiltinVariableNames, name) != kBuiltinVariableNames.end();
}

ClockReading ClockReading::from(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds);
    return ClockReading{std::chrono::sys_seconds(seconds.time_since_epoch()),
                        static_cast<std::uint32_t>(rest.count())};
}

ClockReading ClockReading::now() {
    return from(std::chrono::system_clock::now());
}

std::string render_date_text(const ClockReading& reading) {
    return date_text(civil_time(reading.seconds.time_since_epoch().count()));
}

std::string render_timestamp_text(const ClockReading& reading) {
    const CivilTime t = civil_time(reading.seconds.time_since_epoch().count());
    std::string text = date_text(t);
    text += 'T';
    append_padded(text, t.hour, 2);
    text += ':';
    append_padded(text, t.minute, 2);
    text += ':';
    append_padded(text, t.second, 2);
    const bool rfc3339 = t.year >= 0 && t.year <= 9999;
    const std::uint32_t nanos = std::min<std::uint32_t>(reading.nanoseconds, 999'999'999);
    if (rfc3339 && nanos != 0) {
        text += '.';
        append_padded(text, nanos, 9);
        text.erase(text.find_last_not_of('0') + 1);
    }
    text += 'Z';
    return text;
}

std::optional<std::string> environment_value(std::string_view name) {
    // No entry's name holds "=" or NUL, so such a name matches nothing; the C library would match
    // it against the text before a later "=".
    if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void inject_builtin_vars(ValidationState& state, const std::filesystem::path& template_path) {
    inject_builtin_vars(state, template_path, ClockReading::now());
}

void inject_builtin_vars(ValidationState& state, const std::filesystem::path& template_path,
                         const ClockReading& now) {
    insert_builtin_var(state, "TEMPLATE_NAME", template_name_text(template_path));
    insert_builtin_var(state, "HOSTNAME", host_name_text());
    insert_builtin_var(state, "USERNAME", user_name_text());
    insert_builtin_var(state, "RENDER_DATE", render_date_text(now));
    insert_builtin_var(state, "RENDER_TIMESTAMP", render_timestamp_text(now));
}

void insert_builtin_var(ValidationState& state, std::string_view name, std::string value) {
    auto variable = VariableName::create(name);
    if (!variable) {
        return;
    }
    state.declared.insert(*variable);
    const auto source = state.sources.lower_bound(*variable);
    if (source != state.sources.end() && source->first == *variable) {
        if (source->second == VariableSource::ExplicitInput ||
            source->second == VariableSource::Environment) {
            return;
        }
        source->second = VariableSource::Builtin;
    } else {
        state.sources.emplace_hint(source, *variable, VariableSource::Builtin);
    }
    state.values.insert_or_assign(std::move(*variable), InputValue(std::move(value)));
}

}  // namespace zelk::composer
