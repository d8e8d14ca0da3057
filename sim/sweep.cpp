/*
 * Turns --sweep arguments into lists of values, the lists into resolved scenarios, and the
 * finished runs into a CSV table. parse_sweep_axis builds one axis per argument, and a Sweep
 * treats a combination's number as a mixed-radix number with one digit per axis, so no list of
 * combinations is stored. sweep_scenarios loads every combination before it returns, and
 * afterwards may load some again to bring all runs onto one generator. sweep_csv decodes the same
 * numbers again, so table lines and scenarios agree in order as long as both get the same Sweep.
 * Bad sweeps end in refuse, and failures to write the table in a RunFailure.
 */
#include "sim/sweep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <toml++/toml.h>

#include "common/toml_bounds.hpp"
#include "common/shown_arg.hpp"
#include "io/run_failure.hpp"
#include "sim/number_text.hpp"

namespace kelvadon::sim {

namespace {

// Being noreturn, it lets callers use a refusal as a guard and carry on below it without an else.
[[noreturn]] void refuse(const std::string& key, const std::string& what) {
    throw ScenarioError("--sweep " + shown_arg(key) + ": " + what);
}

// Strips spaces and tabs only; a blank text comes back empty, which the callers test for.
std::string trimmed(const std::string& t) {
    const size_t a = t.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    const size_t b = t.find_last_not_of(" \t");
    return t.substr(a, b - a + 1);
}

// The list split at its commas, but not at those inside quotes or brackets
// (a TOML string or array may hold one).
std::vector<std::string> split_list(const std::string& text) {
    // For example [1,2],"a,b",3 gives three entries: [1,2] and "a,b" and 3. Quotes and brackets
    // stay in the entries, since each is later read as TOML.
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            // A backslash escapes only inside double quotes; in a single-quoted TOML string it is
            // an ordinary character. Copying the next character along with it keeps \" from ending
            // the string early.
            if (c == '\\' && quote == '"' && i + 1 < text.size()) {
                cur += c;
                cur += text[++i];
                continue;
            }
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test leaves a stray closing bracket as plain text. A negative depth
            // would stop every later comma from splitting.
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trimmed(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last entry has no comma after it. A trailing comma therefore yields an empty entry,
    // which parse_sweep_axis refuses.
    out.push_back(trimmed(cur));
    return out;
}

// Sets v only on success. A number too large for 64 bits fails through errno, and text with no
// digits fails because end stays at its start.
bool integer_literal(const std::string& t, int64_t& v) {
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    // strtoll skips leading white space by itself, so the characters are checked again: one sign
    // at most, then digits only.
    for (size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
    }
    v = x;
    return true;
}

// Accepts decimal and exponent forms such as 0.5 or 1e3 and, like integer_literal, leaves v alone
// on failure.
bool number_literal(const std::string& t, double& v) {
    if (t.empty() || t.find_first_of("xXpPnN") != std::string::npos) return false;  // no hex, inf or nan
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(t.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(x)) return false;
    v = x;
    return true;
}

// FROM:TO:STEP, when text is three numbers apart by colons.
bool range_parts(const std::string& text, std::string (&part)[3]) {
    // Exactly two colons are needed. On false, part may already be partly filled and must not be
    // used.
    const size_t a = text.find(':');
    if (a == std::string::npos) return false;
    const size_t b = text.find(':', a + 1);
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos) return false;
    part[0] = trimmed(text.substr(0, a));
    part[1] = trimmed(text.substr(a + 1, b - a - 1));
    part[2] = trimmed(text.substr(b + 1));
    double ignored = 0;
    // Only the test matters here; expand_range parses the texts again, because it first tries them
    // as integers.
    for (const std::string& p : part) {
        if (!number_literal(p, ignored)) return false;
    }
    return true;
}

// Expects parts that range_parts accepted. If all three are integers the values are counted
// exactly in integers; a single decimal part, as in 0:1:0.25, sends the whole range through
// doubles.
std::vector<std::string> expand_range(const std::string& key, const std::string (&part)[3]) {
    std::vector<std::string> out;
    const std::string shown = shown_arg(part[0] + ":" + part[1] + ":" + part[2]);
    int64_t ifrom = 0;
    int64_t ito = 0;
    int64_t istep = 0;
    if (integer_literal(part[0], ifrom) && integer_literal(part[1], ito) && integer_literal(part[2], istep)) {
        if (istep == 0) refuse(key, "the step of " + shown + " is 0");
        // FROM equal to TO passes with a step of either sign and gives that one value.
        if ((ito > ifrom && istep < 0) || (ito < ifrom && istep > 0)) {
            refuse(key, "the step of " + shown + " leads away from " + part[1]);
        }
        // The distance and the step as magnitudes, which cannot overflow.
        const uint64_t span = ito >= ifrom ? static_cast<uint64_t>(ito) - static_cast<uint64_t>(ifrom)
                                           : static_cast<uint64_t>(ifrom) - static_cast<uint64_t>(ito);
        // Unsigned negation gives the magnitude of even the lowest int64_t, which has no positive
        // counterpart in the signed type.
        const uint64_t stride = istep > 0 ? static_cast<uint64_t>(istep) : uint64_t{0} - static_cast<uint64_t>(istep);
        // Division rounds down, so TO is left out when the steps miss it: 1:10:4 has span 9 and
        // stride 4, hence 3 values, 1, 5 and 9.
        const uint64_t count = span / stride + 1;
        if (count > static_cast<uint64_t>(kMaxSweepRuns)) {
            refuse(key, shown + " gives more than " + integer_text(kMaxSweepRuns) + " values");
        }
        for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) out.push_back(integer_text(ifrom + i * istep));
        return out;
    }
    double from = 0;
    double to = 0;
    double step = 0;
    // The results can go unchecked, since range_parts has already parsed these same texts with
    // number_literal.
    number_literal(part[0], from);
    number_literal(part[1], to);
    number_literal(part[2], step);
    if (step == 0) refuse(key, "the step of " + shown + " is 0");
    if ((to > from && step < 0) || (to < from && step > 0)) refuse(key, "the step of " + shown + " leads away from " + part[1]);
    const double q = (to - from) / step;
    // Written as a negated less-than so that an infinite q, from a TO - FROM that overflows, is
    // refused before the cast to an integer below.
    if (!(q < static_cast<double>(kMaxSweepRuns))) {
        refuse(key, shown + " gives more than " + integer_text(kMaxSweepRuns) + " values");
    }
    // TO counts when the steps come within rounding of it.
    const auto last = static_cast<int64_t>(std::floor(q + 1e-9));
    // For 0:0.3:0.1 the quotient is 2.9999999999999996; the margin of 1e-9 lifts it to 3, so last
    // is 3. The sum for i = 3 is 0.30000000000000004, near enough to TO to be replaced by 0.3
    // itself. The doubles are kept beside their texts for the duplicate test.
    std::vector<double> values;
    for (int64_t i = 0; i <= last; ++i) {
        // Multiplying from FROM each time, rather than adding STEP to the previous value, keeps
        // rounding errors from piling up along the range.
        double v = from + static_cast<double>(i) * step;
        if (i == last && std::fabs(v - to) <= 1e-9 * std::fabs(step)) v = to;
        // A sum that misses 0 by rounding (-0.9 + 3 * 0.3) is 0.
        if (i > 0 && std::fabs(v) <= 1e-9 * std::fabs(step)) v = 0;
        // A value that is a short decimal but for the rounding of the sum
        // (0.30000000000000004) is that decimal: the shortest one of at most
        // 12 digits within a few units in the last place of the sum's terms.
        // Any other value is the double the sum gives, as it is.
        const double scale = std::max({std::fabs(from), std::fabs(static_cast<double>(i) * step), std::fabs(v)});
        // The spacing is taken at the largest term, not at v: where FROM and the steps nearly
        // cancel, v is small but carries the rounding error of the larger terms.
        const double ulp = std::nextafter(scale, std::numeric_limits<double>::infinity()) - scale;
        // Trying the fewest digits first finds the shortest decimal: 0.7000000000000001 already
        // matches 0.7 at one digit. If no length up to 12 matches, v stays unchanged.
        for (int digits = 1; digits <= 12; ++digits) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.*g", digits, v);
            const double rounded = std::strtod(buf, nullptr);
            if (std::fabs(rounded - v) <= 4 * ulp) {
                v = rounded;
                break;
            }
        }
        // Comparing with the previous value is enough, because the values run in one direction.
        // For example 1e16 + 1 rounds back to 1e16, and two runs would then be the same.
        if (!values.empty() && v == values.back()) {
            refuse(key, "the values of " + shown + " are not distinct doubles: " + toml_float_text(v) +
                            " comes twice (the step is below the spacing of doubles there)");
        }
        values.push_back(v);
        out.push_back(toml_float_text(v));
    }
    return out;
}

// The value as a table shows it: a TOML string without its quotes and
// escapes, anything else as written.
std::string plain_value(const std::string& text) {
    // Text that toml_beyond_bounds objects to is never handed to the parser and is shown as
    // written.
    if (!toml_beyond_bounds("v = " + text).empty()) return text;
    try {
        const toml::table t = toml::parse(std::string_view("v = " + text), std::string_view("--sweep"));
        // A bare word is not valid TOML, so the parser throws; the empty handler lets it fall
        // through to the text as written.
        if (const auto* s = t.get("v") != nullptr ? t.get("v")->as_string() : nullptr) return s->get();
    } catch (const toml::parse_error&) {
    }
    return text;
}

// Quotes a field only when it holds a comma, quote or line break, doubling the quotes inside: a"b
// becomes "a""b".
std::string csv_field(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Without an = the whole text is the key, as find then returns npos.
std::string set_key(const std::string& set) { return set.substr(0, set.find('=')); }

}  // namespace

// Tries the range form first and falls back to the list form, so text with colons that is not
// three numbers becomes an ordinary value for load_scenario to judge.
SweepAxis parse_sweep_axis(const std::string& arg) {
    const size_t eq = arg.find('=');
    SweepAxis axis;
    // With no = in the argument this takes all of it as the key, so that the refusal below can
    // name it.
    axis.key = trimmed(arg.substr(0, eq));
    // Must come before eq + 1 is used: npos + 1 wraps to 0, and the whole argument would pass for
    // the values.
    if (eq == std::string::npos) refuse(axis.key, "expected KEY=V1,V2,... or KEY=FROM:TO:STEP");
    if (axis.key.empty()) refuse(axis.key, "no key before =");
    const std::string text = arg.substr(eq + 1);
    if (trimmed(text).empty()) refuse(axis.key, "no values after =");
    std::string part[3];
    // A comma always means a list, even if its entries contain colons.
    if (text.find(',') == std::string::npos && range_parts(text, part)) {
        axis.values = expand_range(axis.key, part);
        return axis;
    }
    axis.values = split_list(text);
    for (const std::string& v : axis.values) {
        if (v.empty()) refuse(axis.key, "an empty value in the list " + shown_arg(text));
    }
    if (static_cast<int64_t>(axis.values.size()) > kMaxSweepRuns) {
        refuse(axis.key, "more than " + integer_text(kMaxSweepRuns) + " values");
    }
    return axis;
}

// An axis without values makes the whole product 0, which also keeps callers that loop up to
// runs() from reaching the division in digits.
int64_t Sweep::runs() const {
    if (axes_.empty()) return 0;
    int64_t n = 1;
    for (const SweepAxis& a : axes_) {
        const auto m = static_cast<int64_t>(a.values.size());
        if (m == 0) return 0;
        // The product saturates at kMaxSweepRuns + 1 instead of overflowing. With n = 1000 and m =
        // 200, 100001 / 200 is 500, less than n, so n becomes 100001, which sweep_scenarios still
        // sees as too many.
        n = n > (kMaxSweepRuns + 1) / m ? kMaxSweepRuns + 1 : n * m;
    }
    return n;
}

// Peels digits off from the last axis, which therefore changes fastest. With axes of 2 and 3
// values, i = 4 gives 4 % 3 = 1, then 4 / 3 = 1 and 1 % 2 = 1, so {1, 1}. It needs i from 0 to
// runs() - 1; a larger i wraps round to an earlier combination.
std::vector<size_t> Sweep::digits(int64_t i) const {
    std::vector<size_t> d(axes_.size());
    for (size_t a = axes_.size(); a-- > 0;) {
        const auto m = static_cast<int64_t>(axes_[a].values.size());
        d[a] = static_cast<size_t>(i % m);
        i /= m;
    }
    return d;
}

std::vector<std::string> Sweep::sets(int64_t i) const {
    const std::vector<size_t> d = digits(i);
    std::vector<std::string> out;
    for (size_t a = 0; a < axes_.size(); ++a) out.push_back(axes_[a].key + "=" + axes_[a].values[d[a]]);
    return out;
}

std::string Sweep::describe(int64_t i) const {
    std::string out;
    for (const std::string& s : sets(i)) {
        if (!out.empty()) out += ' ';
        out += shown_arg(s);
    }
    return out;
}

namespace {

// Without run.generator each run would take the builtin generator where it
// can make the run and the counter one elsewhere, and a sweep whose values
// cross what the builtin one makes would draw two different fields: then
// every run takes the counter generator, and note says so. A sweep of
// run.generator itself keeps the values it is given.
void choose_one_generator(const std::optional<std::string>& file, const std::vector<std::string>& sets,
                          const Sweep& sweep, std::vector<Scenario>& runs, std::string* note) {
    for (const SweepAxis& a : sweep.axes()) {
        if (a.key == "run.generator") return;
    }
    // The first counter run serves as the example in the note. The iterator stays valid through
    // the loop below, which replaces other elements but never resizes the vector or touches a
    // counter run.
    const auto counter = std::find_if(runs.begin(), runs.end(),
                                      [](const Scenario& s) { return s.generator == Generator::counter; });
    const bool mixed = counter != runs.end() && std::any_of(runs.begin(), runs.end(), [](const Scenario& s) {
                           return s.generator == Generator::builtin;
                       });
    if (!mixed) return;
    const auto needs = static_cast<int64_t>(counter - runs.begin());
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].generator == Generator::counter) continue;
        std::vector<std::string> all = sets;
        const std::vector<std::string> mine = sweep.sets(static_cast<int64_t>(i));
        all.insert(all.end(), mine.begin(), mine.end());
        // Goes last, to be applied after the --set overrides and the swept values.
        all.emplace_back("run.generator=counter");
        // The run is loaded afresh rather than having its generator field changed, so it passes
        // through load_scenario like the others.
        runs[i] = load_scenario(file, all);
    }
    // The runs have been switched by now, whether or not the caller wants the note.
    if (note == nullptr) return;
    std::string why = builtin_cannot_make(*counter);
    const std::string use = "; use run.generator = \"counter\"";
    // Drops the closing advice to choose the counter generator, which has just been done. The size
    // test keeps the subtraction from wrapping when the reason is shorter than the advice.
    if (why.size() >= use.size() && why.compare(why.size() - use.size(), use.size(), use) == 0) {
        why.resize(why.size() - use.size());
    }
    *note = "counter for all " + integer_text(static_cast<int64_t>(runs.size())) + " runs, as " +
            sweep.describe(needs) + " needs it: " + why;
}

}  // namespace

std::vector<Scenario> sweep_scenarios(const std::optional<std::string>& file, const std::vector<std::string>& sets,
                                      const Sweep& sweep, std::string* generator) {
    const std::vector<SweepAxis>& axes = sweep.axes();
    for (size_t a = 0; a < axes.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
            if (axes[b].key == axes[a].key) refuse(axes[a].key, "swept twice");
        }
        for (const std::string& set : sets) {
            // Keys are compared as exact text, which is why a swept key is trimmed when parsed.
            if (set_key(set) == axes[a].key) refuse(axes[a].key, "also given with --set; give it in one place");
        }
    }
    const int64_t runs = sweep.runs();
    // Checked before the reserve and the loads, so an oversized sweep costs nothing. More than the
    // limit implies at least one axis, so front() is valid.
    if (runs > kMaxSweepRuns) {
        refuse(axes.front().key, "the sweep makes more than " + integer_text(kMaxSweepRuns) + " runs");
    }
    std::vector<Scenario> out;
    out.reserve(static_cast<size_t>(runs));
    for (int64_t i = 0; i < runs; ++i) {
        std::vector<std::string> all = sets;
        const std::vector<std::string> mine = sweep.sets(i);
        all.insert(all.end(), mine.begin(), mine.end());
        try {
            out.push_back(load_scenario(file, all));
        } catch (const ScenarioError& e) {
            const std::string what = e.what();
            // A problem with one of the swept values is the --sweep's.
            for (const SweepAxis& a : axes) {
                // Swept values reach load_scenario as --set arguments, so its message blames
                // --set. "--set KEY: too large" is turned into "--sweep KEY: too large", naming
                // the option the user typed.
                const std::string prefix = "--set " + shown_arg(a.key) + ": ";
                if (what.rfind(prefix, 0) == 0) refuse(a.key, what.substr(prefix.size()));
            }
            // The file's or a --set's own problem, whatever the sweep gives.
            try {
                // Loads once more without the swept values: failing with the same message shows
                // that the sweep is not the cause. Success, or a different message, leads on to
                // the refusal that names the combination.
                load_scenario(file, sets);
            } catch (const ScenarioError& base) {
                if (what == base.what()) throw;
            }
            // Anything else that only this combination brings out.
            refuse(axes.front().key, "the run " + sweep.describe(i) + " is refused: " + what);
        }
    }
    // Needs the complete list, since whether the generators are mixed shows only once every run is
    // resolved.
    choose_one_generator(file, sets, sweep, out, generator);
    return out;
}

std::string sweep_csv(const Sweep& sweep, const std::vector<int32_t>& files, const SweepColumns& more) {
    std::string out = "file";
    for (const SweepAxis& a : sweep.axes()) {
        out += ',';
        out += csv_field(a.key);
    }
    for (const std::string& name : more.names) {
        out += ',';
        out += csv_field(name);
    }
    out += "\n";
    // files must hold at least runs() entries; the index is not checked.
    for (int64_t i = 0; i < sweep.runs(); ++i) {
        out += integer_text(files[static_cast<size_t>(i)]);
        const std::vector<size_t> d = sweep.digits(i);
        for (size_t a = 0; a < d.size(); ++a) {
            out += ',';
            // The order matters: plain_value removes the TOML quotes first, then csv_field adds
            // CSV quotes if the bare string needs them.
            out += csv_field(plain_value(sweep.axes()[a].values[d[a]]));
        }
        // Rows may be fewer than the runs, and lines beyond them simply end after the swept
        // values.
        if (static_cast<size_t>(i) < more.rows.size()) {
            for (const std::string& cell : more.rows[static_cast<size_t>(i)]) {
                out += ',';
                out += csv_field(cell);
            }
        }
        out += "\n";
    }
    return out;
}

std::string write_sweep_csv(const std::string& text, int dir) {
    for (int32_t n = 1;; ++n) {
        char name[32];
        // Three digits is a minimum width: after sweep-999.csv comes sweep-1000.csv.
        std::snprintf(name, sizeof name, "sweep-%03d.csv", static_cast<int>(n));
        // O_CREAT with O_EXCL tests for the name and creates it in one step, so two processes
        // cannot claim the same file.
        const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) throw cannot_open(name);
        bool ok = true;
        for (size_t at = 0; ok && at < text.size();) {
            // write may take only part of the text, so at advances by what was written and the
            // loop goes on from there.
            const ssize_t w = ::write(fd, text.data() + at, text.size() - at);
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as failure; otherwise the loop could spin without
            // progress.
            ok = w > 0;
            if (ok) at += static_cast<size_t>(w);
        }
        // close stands first in the expression so that it runs even after a failed write. Its own
        // failure counts too, as some file systems report write errors only then.
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            ::unlinkat(dir, name, 0);
            throw cannot_write(name);
        }
        return name;
    }
}

}  // namespace kelvadon::sim
