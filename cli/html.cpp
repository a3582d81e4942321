// The report as one self-contained page: XHTML with inline SVG bar charts,
// no external assets and no scripts. Each chart has one unit on its y axis
// (counts get whole-number ticks) and is followed by a table of the numbers
// it draws, so a printed page keeps them. The hourly charts show one chosen
// day; with several days in the database daily charts follow, and a table
// gives the figures of each month.
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

// Covers both element text and quoted attribute values. Bytes of multi-byte UTF-8 characters match
// none of the cases and pass unchanged. Text must go through once: a second pass would turn "&lt;"
// into "&amp;lt;".
std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Formats coordinates as well as figures; without a second argument it rounds to a whole number.
std::string fmt(double v, int decimals = 0) {
    char buf[48];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Series {
    std::string name;
    // Runs parallel to the labels of the chart. Where it is shorter, bar_chart and number_table
    // both take 0.
    std::vector<double> values;
};

// What the y axis measures: its title with the unit, and whether the values
// are counts (whole-number ticks).
struct Unit {
    std::string title;
    bool whole;
    int decimals;  // of the values in the table and the tooltips
};

// The seventh series starts over with the first colour. The index is taken modulo 6 in two places
// in bar_chart, which must follow a change of this list.
const char* kColours[] = {"#3b6fb6", "#e08a2c", "#4d9a4d", "#b64a4a", "#7a5bb0", "#3a9aa8"};

// The smallest 1, 2 or 5 times a power of ten that splits max into at most
// five steps; never below 1 for counts.
double nice_step(double max, bool whole) {
    // The logarithm of 0 is not finite, so a chart without values gets a step of 1.
    if (max <= 0) return 1;
    // p is the power of ten at or below the raw step. For a maximum of 230 the raw step is 46 and
    // p is 10; 10 and 20 are too small, so 50 is chosen.
    double raw = max / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
    // Used when rounding in the logarithm leaves none of the multiples large enough.
    double step = 10 * p;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) {
            step = m * p;
            break;
        }
    }
    return whole && step < 1 ? 1 : step;
}

// Builds the SVG as text in painting order, later elements covering earlier ones: background,
// legend, grid with y ticks, bars with x labels, then the base line over the feet of the bars.
std::string bar_chart(const std::string& title, const std::string& x_title,
                      const std::vector<std::string>& labels, const std::vector<Series>& series,
                      const Unit& unit) {
    // The margins leave room for the legend above, the tick labels and rotated title at the left,
    // and the x labels and title below. The plot area is 760 - 78 - 16 = 666 wide and 320 - 44 -
    // 62 = 214 high.
    const double W = 760, H = 320, left = 78, right = 16, top = 44, bottom = 62;
    const double pw = W - left - right, ph = H - top - bottom;
    // Starting from 0 makes the axis begin at zero even when all values are large, so bar heights
    // stay proportional to the figures.
    double max = 0;
    for (const Series& s : series)
        for (double v : s.values) max = v > max ? v : max;
    // The axis ends on a whole step, so the top grid line lies at or above the tallest bar: 230
    // with a step of 50 gives 250.
    double step = nice_step(max, unit.whole), ymax = step * std::ceil(max / step);
    // With all values zero the line above gives 0, and the divisions by ymax below need a positive
    // number.
    if (ymax <= 0) ymax = step;
    int tick_decimals = unit.whole || step >= 1 ? 0 : 1;
    std::string o;
    o += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + fmt(W) +
         "\" height=\"" + fmt(H) + "\" viewBox=\"0 0 " + fmt(W) + " " + fmt(H) +
         "\" role=\"img\">\n";
    o += "<title>" + esc(title) + "</title>\n";
    o += "<rect x=\"0\" y=\"0\" width=\"" + fmt(W) + "\" height=\"" + fmt(H) +
         "\" fill=\"#ffffff\"/>\n";
    // Legend.
    double lx = left;
    for (size_t i = 0; i < series.size(); ++i) {
        o += "<rect x=\"" + fmt(lx) + "\" y=\"14\" width=\"12\" height=\"12\" fill=\"" +
             kColours[i % 6] + "\"/>";
        o += "<text class=\"legend\" x=\"" + fmt(lx + 16) + "\" y=\"25\" font-size=\"12\">" +
             esc(series[i].name) + "</text>\n";
        // Text cannot be measured here, so the width is estimated at 7 units per byte of the name,
        // plus 28 for the colour box and gaps. "visitors" moves the next entry by 28 + 56 = 84.
        lx += 28 + 7 * series[i].name.size();
    }
    // Grid, y ticks and the y axis title.
    for (double v = 0; v <= ymax + step / 2; v += step) {
        // SVG's y grows downwards, so zero sits at top + ph = 258 and ymax at top = 44.
        double y = top + ph - v / ymax * ph;
        o += "<line x1=\"" + fmt(left) + "\" y1=\"" + fmt(y, 1) + "\" x2=\"" + fmt(left + pw) +
             "\" y2=\"" + fmt(y, 1) + "\" stroke=\"#dddddd\"/>";
        o += "<text class=\"tick\" x=\"" + fmt(left - 6) + "\" y=\"" + fmt(y + 4, 1) +
             "\" font-size=\"11\" text-anchor=\"end\">" + fmt(v, tick_decimals) + "</text>\n";
    }
    double ty = top + ph / 2;
    // Rotated about its own anchor point, so the text turns in place and reads upwards; the
    // position and the centre of rotation must stay equal.
    o += "<text class=\"y-title\" x=\"18\" y=\"" + fmt(ty) + "\" transform=\"rotate(-90 18 " +
         fmt(ty) + ")\" font-size=\"12\" text-anchor=\"middle\">" + esc(unit.title) + "</text>\n";
    // Bars and x labels.
    size_t n = labels.size() ? labels.size() : 1;
    // The bars of a label share 80 percent of its slot, leaving a tenth free on either side. With
    // 24 hours and two series a slot is 27.75 wide and a bar 11.1.
    double slot = pw / n, bw = slot * 0.8 / (series.empty() ? 1 : series.size());
    // Rounds up so that at most 16 labels are printed: 24 hours give (24 + 15) / 16 = 2, every
    // second label, and 40 days give 3.
    size_t every = labels.size() > 16 ? (labels.size() + 15) / 16 : 1;
    for (size_t x = 0; x < labels.size(); ++x) {
        for (size_t s = 0; s < series.size(); ++s) {
            double v = x < series[s].values.size() ? series[s].values[x] : 0;
            // The bar's height is its share of the axis; the rectangle below starts that much
            // above the base line because SVG rectangles are given by their top edge.
            double h = v / ymax * ph, bx = left + x * slot + slot * 0.1 + s * bw;
            // The nested title element is what browsers show as the tooltip. It names the label
            // too, so a bar whose x label was left out can still be identified.
            o += "<rect x=\"" + fmt(bx, 1) + "\" y=\"" + fmt(top + ph - h, 1) + "\" width=\"" +
                 fmt(bw, 1) + "\" height=\"" + fmt(h, 1) + "\" fill=\"" + kColours[s % 6] +
                 "\"><title>" +
                 esc(labels[x] + " " + series[s].name + ": " + fmt(v, unit.decimals)) +
                 "</title></rect>";
        }
        if (x % every == 0)
            o += "<text class=\"x-label\" x=\"" + fmt(left + x * slot + slot / 2, 1) + "\" y=\"" +
                 fmt(top + ph + 16) + "\" font-size=\"11\" text-anchor=\"middle\">" +
                 esc(labels[x]) + "</text>";
        o += "\n";
    }
    o += "<line x1=\"" + fmt(left) + "\" y1=\"" + fmt(top + ph) + "\" x2=\"" + fmt(left + pw) +
         "\" y2=\"" + fmt(top + ph) + "\" stroke=\"#333333\"/>\n";
    o += "<text class=\"x-title\" x=\"" + fmt(left + pw / 2) + "\" y=\"" + fmt(H - 14) +
         "\" font-size=\"12\" text-anchor=\"middle\">" + esc(x_title) + "</text>\n";
    o += "</svg>\n";
    return o;
}

// The numbers of a chart: one row per x label, one column per series.
std::string number_table(const std::string& x_title, const std::vector<std::string>& labels,
                         const std::vector<Series>& series, const Unit& unit) {
    // Takes the same labels, series and unit as bar_chart, so the table repeats the figures that
    // were drawn, including the 0 for a missing value.
    std::string o = "<table>\n<thead><tr><th>" + esc(x_title) + "</th>";
    for (const Series& s : series) o += "<th>" + esc(s.name) + "</th>";
    o += "</tr></thead>\n<tbody>\n";
    for (size_t x = 0; x < labels.size(); ++x) {
        o += "<tr><th scope=\"row\">" + esc(labels[x]) + "</th>";
        for (const Series& s : series)
            o += "<td>" + fmt(x < s.values.size() ? s.values[x] : 0, unit.decimals) + "</td>";
        o += "</tr>\n";
    }
    o += "</tbody>\n</table>\n";
    return o;
}

// The buckets along an x axis: the hours of one day, or the days.
struct Axis {
    std::string title;  // x axis title
    std::string view;   // the caption's "per hour of ..." / "per day"
    std::vector<std::string> labels;
    // Parallel to labels. The pointers are borrowed from the Figures the axis was built from,
    // which must outlive it and stay unchanged meanwhile.
    std::vector<const Bucket*> buckets;
};

// Fills the gaps between the first and last recorded hour, so the x axis is even: figures for 9
// and 12 give the labels 09, 10, 11 and 12, with empty buckets for the middle two.
Axis hour_axis(const std::map<int, Bucket>& hours, const std::string& day) {
    Axis a;
    a.title = "hour of " + day;
    a.view = "per hour of " + day;
    // Static because the axis keeps pointers to it after this function has returned.
    static const Bucket kEmpty;
    if (hours.empty()) return a;
    // The map is sorted by hour, so its ends are the range. The check for an empty map must come
    // first, as neither end exists then.
    int lo = hours.begin()->first, hi = hours.rbegin()->first;
    for (int h = lo; h <= hi; ++h) {
        char buf[8];
        snprintf(buf, sizeof buf, "%02d", h);
        a.labels.push_back(buf);
        auto it = hours.find(h);
        a.buckets.push_back(it == hours.end() ? &kEmpty : &it->second);
    }
    return a;
}

// Lists the days that have figures, without filling gaps as hour_axis does. The keys are
// YYYY-MM-DD, so the map's text order is also the order in time.
Axis day_axis(const Figures& f) {
    Axis a;
    a.title = "day";
    a.view = "per day";
    for (const auto& d : f.days) {
        a.labels.push_back(d.first);
        a.buckets.push_back(&d.second);
    }
    return a;
}

// Turns one figure into a column of numbers by calling value on every bucket of the axis; the
// result lines up with the axis labels.
Series series(const Axis& a, const std::string& name,
              const std::function<double(const Bucket&)>& value) {
    Series s{name, {}};
    for (const Bucket* b : a.buckets) s.values.push_back(value(*b));
    return s;
}

// Gives 0 when there is nothing to average over. The cast comes before the division, so 7 over 2
// is 3.5 and not 3.
double avg(int64_t a, int64_t b) {
    return b ? static_cast<double>(a) / b : 0;
}

// One chart of a group: a unit and the series drawn against it.
struct ChartSpec {
    using Line = std::pair<std::string, std::function<double(const Bucket&)>>;
    std::string name;  // caption before the view, "Sales"
    Unit unit;
    // Each line pairs a legend name with a function that picks its figure out of a bucket, which
    // lets one spec be drawn against the hours and the days alike.
    std::vector<Line> series;
};

// Sums the day buckets alone, so the totals span all days and not just the one in the hourly
// charts. The fields are listed by hand: queue_length_sum and counters stay empty in the result,
// and a new Bucket field reads 0 here until it gets its own line.
Bucket add_up(const Figures& f) {
    Bucket all;
    for (const auto& d : f.days) {
        const Bucket& b = d.second;
        all.visitors += b.visitors;
        all.completed += b.completed;
        all.stay_min += b.stay_min;
        all.shopping_min += b.shopping_min;
        all.shopping_count += b.shopping_count;
        all.sales += b.sales;
        all.transactions += b.transactions;
        all.people_in += b.people_in;
        all.people_out += b.people_out;
        all.human_in += b.human_in;
        all.human_out += b.human_out;
        // Adds region by region; a region seen for the first time starts at 0.
        for (const auto& s : b.stops) all.stops[s.first] += s.second;
        all.oos_alarms += b.oos_alarms;
        all.oos_sec += b.oos_sec;
        all.queue_samples += b.queue_samples;
        all.queue_length_alarms += b.queue_length_alarms;
        all.queue_checkout_alarms += b.queue_checkout_alarms;
        all.suspects += b.suspects;
    }
    return all;
}

double count(int64_t v) {
    return static_cast<double>(v);
}

}  // namespace

// Works in stages: totals over all days, the axes, the chart specs and note of each group, then
// the body and the page around it. The whole page is built in memory before the file is opened.
bool write_html(const Figures& f, const PageInfo& info, const std::string& path) {
    const Bucket all = add_up(f);
    const std::string money = info.currency.empty() ? std::string("currency units") : info.currency;
    std::vector<Axis> axes;
    auto hours = f.hours.find(info.day);
    // When info.day is no key of the hourly figures there is no hourly axis, and the next line
    // falls back to the days.
    if (hours != f.hours.end()) axes.push_back(hour_axis(hours->second, info.day));
    // A single day gets a daily axis just when its hours are missing. Either way axes has at least
    // one entry.
    if (f.days.size() > 1 || axes.empty()) axes.push_back(day_axis(f));

    const Unit persons{"persons (count)", true, 0};
    const Unit alarms{"alarms (count)", true, 0};
    // Each chart is added on its own: GCC 12 at -O3 reads the strings of a
    // braced list of several specs as maybe-uninitialised.
    std::vector<ChartSpec> specs[kGroups];
    // Specs are drawn in the order they are added, so kSales shows the money chart before the
    // transactions. They are separate charts because their units differ.
    auto add = [&](Group g, const std::string& name, const Unit& unit,
                   std::initializer_list<ChartSpec::Line> lines) {
        specs[g].push_back(ChartSpec{name, unit, lines});
    };
    add(kTraffic, "Visitors and completed visits", {"visits (count)", true, 0},
        {{"visitors", [](const Bucket& b) { return count(b.visitors); }},
         {"completed visits", [](const Bucket& b) { return count(b.completed); }}});
    // The buckets hold sums of minutes, so the averages are formed here, each with its own
    // divisor: completed visits for the stay, shopping_count for the shopping time.
    add(kStay, "Average stay and shopping time", {"time (min)", false, 1},
        {{"average stay", [](const Bucket& b) { return avg(b.stay_min, b.completed); }},
         {"average shopping time",
          [](const Bucket& b) { return avg(b.shopping_min, b.shopping_count); }}});
    add(kSales, "Sales", {"sales (" + money + ")", false, 2},
        {{"sales", [](const Bucket& b) { return b.sales; }}});
    add(kSales, "Transactions", {"transactions (count)", true, 0},
        {{"transactions", [](const Bucket& b) { return count(b.transactions); }}});
    add(kPeople, "People counting", persons,
        {{"in", [](const Bucket& b) { return count(b.people_in); }},
         {"out", [](const Bucket& b) { return count(b.people_out); }}});
    add(kHuman, "Human counter", persons,
        {{"in", [](const Bucket& b) { return count(b.human_in); }},
         {"out", [](const Bucket& b) { return count(b.human_out); }}});
    add(kOos, "Out-of-stock alarms", alarms,
        {{"alarms", [](const Bucket& b) { return count(b.oos_alarms); }}});
    // Stored in seconds and shown in minutes: 90 becomes 1.5.
    add(kOos, "Out-of-stock alarm time", {"alarm time (min)", false, 1},
        {{"alarm minutes", [](const Bucket& b) { return b.oos_sec / 60.0; }}});
    add(kQueue, "Queue alarms", alarms,
        {{"length alarms", [](const Bucket& b) { return count(b.queue_length_alarms); }},
         {"checkout-time alarms", [](const Bucket& b) { return count(b.queue_checkout_alarms); }}});
    add(kSuspect, "Suspect alarms", alarms,
        {{"alarms", [](const Bucket& b) { return count(b.suspects); }}});

    // Indexed by group like specs. kHeatmap has an entry in neither, because the loop below writes
    // its text and chart itself.
    std::string notes[kGroups];
    notes[kTraffic] = std::to_string(all.visitors) + " visitors, " + std::to_string(all.completed) +
                      " completed visits in all.";
    // Divides the totals instead of averaging the daily averages, so busy days weigh more: 10 min
    // over 1 visit and 100 min over 4 give 110 / 5 = 22.0, not 17.5.
    notes[kStay] = "Average stay " + fmt(avg(all.stay_min, all.completed), 1) +
                   " min, average shopping time " +
                   fmt(avg(all.shopping_min, all.shopping_count), 1) + " min.";
    notes[kSales] = fmt(all.sales, 2) + " " + money + " in " + std::to_string(all.transactions) +
                    " transactions.";
    notes[kPeople] = std::to_string(all.people_in) + " in, " + std::to_string(all.people_out) +
                     " out (physical counters).";
    notes[kHuman] =
        std::to_string(all.human_in) + " in, " + std::to_string(all.human_out) + " out.";
    notes[kOos] =
        std::to_string(all.oos_alarms) + " alarms, " + fmt(all.oos_sec / 60.0, 1) + " min in all.";
    notes[kQueue] = std::to_string(all.queue_samples) + " samples, " +
                    std::to_string(all.queue_length_alarms) + " length alarms, " +
                    std::to_string(all.queue_checkout_alarms) + " checkout-time alarms.";
    notes[kSuspect] = std::to_string(all.suspects) + " alarms.";

    std::string body;
    // Hands the same data to the drawing and the table, which keeps the two in agreement.
    auto chart = [&](const std::string& caption, const std::string& x_title,
                     const std::vector<std::string>& labels, const std::vector<Series>& s,
                     const Unit& unit) {
        body += "<figure>\n<figcaption>" + esc(caption) + "</figcaption>\n" +
                bar_chart(caption, x_title, labels, s, unit) +
                number_table(x_title, labels, s, unit) + "</figure>\n";
    };
    for (int gi = 0; gi < kGroups; ++gi) {
        Group g = Group(gi);
        if (!f.present[g]) continue;
        body += "<section>\n<h2>" + esc(group_title(g)) + "</h2>\n";
        // Regions take the place of time on this x axis, so the group has one chart from the
        // totals and ignores axes.
        if (g == kHeatmap) {
            std::vector<std::string> regions;
            Series stops{"stops", {}};
            int64_t total = 0;
            // The regions come in text order, which puts "cam 10" before "cam 2".
            for (const auto& s : all.stops) {
                regions.push_back(s.first);
                stops.values.push_back(count(s.second));
                total += s.second;
            }
            body += "<p>" + std::to_string(total) + " stops in all, by region.</p>\n";
            chart("Heat map stops by region, all days", "region", regions, {stops},
                  {"stops (count)", true, 0});
        } else {
            body += "<p>" + esc(notes[g]) + "</p>\n";
            // One chart for each pair of axis and spec: with hourly and daily axes the sales group
            // prints four.
            for (const Axis& a : axes) {
                for (const ChartSpec& spec : specs[g]) {
                    std::vector<Series> s;
                    for (const auto& sv : spec.series) s.push_back(series(a, sv.first, sv.second));
                    chart(spec.name + ", " + a.view, a.title, a.labels, s, spec.unit);
                }
            }
        }
        body += "</section>\n";
    }
    // The table's columns come from these four groups, so without them it would hold nothing but
    // zeros.
    if (!f.months.empty() &&
        (f.present[kTraffic] || f.present[kStay] || f.present[kSales] || f.present[kPeople])) {
        body +=
            "<section class=\"months\">\n<h2>Month figures</h2>\n<table>\n<thead><tr>"
            "<th>month</th><th>visitors</th><th>completed visits</th>"
            "<th>average stay (min)</th><th>sales (" +
            esc(money) +
            ")</th><th>transactions</th><th>people in</th><th>people out</th>"
            "</tr></thead>\n<tbody>\n";
        for (const auto& m : f.months) {
            const Bucket& b = m.second;
            body += "<tr><th scope=\"row\">" + esc(m.first) + "</th><td>" +
                    std::to_string(b.visitors) + "</td><td>" + std::to_string(b.completed) +
                    "</td><td>" + fmt(avg(b.stay_min, b.completed), 1) + "</td><td>" +
                    fmt(b.sales, 2) + "</td><td>" + std::to_string(b.transactions) + "</td><td>" +
                    std::to_string(b.people_in) + "</td><td>" + std::to_string(b.people_out) +
                    "</td></tr>\n";
        }
        body += "</tbody>\n</table>\n</section>\n";
    }
    // Reached with an empty body when no group is present; the page then says so and is still
    // complete.
    if (body.empty()) body = "<p>The summary tables hold no figures yet.</p>\n";

    std::string store = info.store_name.empty() ? std::string("Tallyra") : info.store_name;
    std::string title = store + " report";
    std::string page;
    // The page is XML as well as HTML, so elements without content are closed with "/>" and
    // inserted text has to pass through esc.
    page += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n";
    page += "<meta charset=\"UTF-8\"/>\n<title>" + esc(title) + "</title>\n";
    page +=
        "<style>body{font-family:sans-serif;margin:2em;color:#222}"
        "section{margin-bottom:2em}h2{font-size:1.1em}figure{margin:1em 0}"
        "figcaption{font-weight:bold;margin-bottom:.3em}svg{border:1px solid #ccc}"
        "table{border-collapse:collapse;margin-top:.5em;font-size:.85em}"
        "th,td{border:1px solid #ccc;padding:2px 6px;text-align:right}"
        "@media print{section{break-inside:avoid}}</style>\n";
    page += "</head>\n<body>\n<header>\n<h1>" + esc(title) + "</h1>\n";
    page += "<p class=\"generated\">Generated " + esc(info.generated) + " (local time) from " +
            esc(info.db_path) + ".</p>\n";
    // The hint about another day appears when there is more than one to choose from.
    if (!info.day.empty())
        page += "<p class=\"day\">Hourly charts: " + esc(info.day) +
                (f.days.size() > 1 ? " (tallyra report --day picks another)" : "") + ".</p>\n";
    if (!info.devices.empty()) page += "<p class=\"devices\">" + esc(info.devices) + "</p>\n";
    // The body goes in as it is: its texts were escaped while it was built.
    page += "</header>\n" + body + "</body>\n</html>\n";
    // Opening for writing empties an existing report, which is why it waits until the page is
    // finished.
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) {
        perror(("tallyra report: cannot write " + path).c_str());
        return false;
    }
    bool ok = fwrite(page.data(), 1, page.size(), out) == page.size();
    // fclose stands first so that it runs even after a short write. Its result counts because
    // buffered data may fail to reach the disk only at this point.
    ok = fclose(out) == 0 && ok;
    if (!ok) fprintf(stderr, "tallyra report: writing %s failed\n", path.c_str());
    return ok;
}

}  // namespace tallyra_cli
