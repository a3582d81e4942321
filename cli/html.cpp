// The report as one self-contained page: XHTML with inline SVG bar charts,
// one per figure group, no external assets and no scripts. With one day in
// the database the charts run over its hours, otherwise over the days.
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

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

std::string fmt(double v, int decimals = 0) {
    char buf[48];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Series {
    std::string name;
    std::vector<double> values;
};

const char* kColours[] = {"#3b6fb6", "#e08a2c", "#4d9a4d", "#b64a4a", "#7a5bb0", "#3a9aa8"};

// The smallest 1, 2 or 5 times a power of ten that splits max into at most
// five steps.
double nice_step(double max) {
    if (max <= 0) return 1;
    double raw = max / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

std::string bar_chart(const std::string& title, const std::vector<std::string>& labels,
                      const std::vector<Series>& series, int decimals) {
    const double W = 760, H = 300, left = 64, right = 16, top = 44, bottom = 46;
    const double pw = W - left - right, ph = H - top - bottom;
    double max = 0;
    for (const Series& s : series)
        for (double v : s.values) max = v > max ? v : max;
    double step = nice_step(max), ymax = step * std::ceil(max / step);
    if (ymax <= 0) ymax = step;
    std::string o;
    o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fmt(W) + "\" height=\"" + fmt(H) +
         "\" viewBox=\"0 0 " + fmt(W) + " " + fmt(H) + "\" role=\"img\">\n";
    o += "<title>" + esc(title) + "</title>\n";
    o += "<rect x=\"0\" y=\"0\" width=\"" + fmt(W) + "\" height=\"" + fmt(H) +
         "\" fill=\"#ffffff\"/>\n";
    // Legend.
    double lx = left;
    for (size_t i = 0; i < series.size(); ++i) {
        o += "<rect x=\"" + fmt(lx) + "\" y=\"14\" width=\"12\" height=\"12\" fill=\"" +
             kColours[i % 6] + "\"/>";
        o += "<text x=\"" + fmt(lx + 16) + "\" y=\"25\" font-size=\"12\">" + esc(series[i].name) +
             "</text>\n";
        lx += 28 + 7 * series[i].name.size();
    }
    // Grid and y axis.
    for (double v = 0; v <= ymax + step / 2; v += step) {
        double y = top + ph - v / ymax * ph;
        o += "<line x1=\"" + fmt(left) + "\" y1=\"" + fmt(y, 1) + "\" x2=\"" + fmt(left + pw) +
             "\" y2=\"" + fmt(y, 1) + "\" stroke=\"#dddddd\"/>";
        o += "<text x=\"" + fmt(left - 6) + "\" y=\"" + fmt(y + 4, 1) +
             "\" font-size=\"11\" text-anchor=\"end\">" + fmt(v, step < 1 ? 1 : 0) + "</text>\n";
    }
    // Bars.
    size_t n = labels.size() ? labels.size() : 1;
    double slot = pw / n, bw = slot * 0.8 / (series.empty() ? 1 : series.size());
    size_t every = labels.size() > 16 ? (labels.size() + 15) / 16 : 1;
    for (size_t x = 0; x < labels.size(); ++x) {
        for (size_t s = 0; s < series.size(); ++s) {
            double v = x < series[s].values.size() ? series[s].values[x] : 0;
            double h = v / ymax * ph, bx = left + x * slot + slot * 0.1 + s * bw;
            o += "<rect x=\"" + fmt(bx, 1) + "\" y=\"" + fmt(top + ph - h, 1) + "\" width=\"" +
                 fmt(bw, 1) + "\" height=\"" + fmt(h, 1) + "\" fill=\"" + kColours[s % 6] +
                 "\"><title>" + esc(labels[x] + " " + series[s].name + ": " + fmt(v, decimals)) +
                 "</title></rect>";
        }
        if (x % every == 0)
            o += "<text x=\"" + fmt(left + x * slot + slot / 2, 1) + "\" y=\"" +
                 fmt(top + ph + 16) + "\" font-size=\"11\" text-anchor=\"middle\">" +
                 esc(labels[x]) + "</text>";
        o += "\n";
    }
    o += "<line x1=\"" + fmt(left) + "\" y1=\"" + fmt(top + ph) + "\" x2=\"" + fmt(left + pw) +
         "\" y2=\"" + fmt(top + ph) + "\" stroke=\"#333333\"/>\n";
    o += "</svg>\n";
    return o;
}

// The buckets along the x axis: the hours of the only day, or the days.
struct Axis {
    std::vector<std::string> labels;
    std::vector<const Bucket*> buckets;
};

Axis make_axis(const Figures& f) {
    Axis a;
    if (f.days.size() == 1 && f.hours.count(f.days.begin()->first)) {
        const auto& hours = f.hours.at(f.days.begin()->first);
        int lo = hours.begin()->first, hi = hours.rbegin()->first;
        static const Bucket kEmpty;
        for (int h = lo; h <= hi; ++h) {
            char buf[8];
            snprintf(buf, sizeof buf, "%02d", h);
            a.labels.push_back(buf);
            auto it = hours.find(h);
            a.buckets.push_back(it == hours.end() ? &kEmpty : &it->second);
        }
    } else {
        for (const auto& d : f.days) {
            a.labels.push_back(d.first.substr(5));
            a.buckets.push_back(&d.second);
        }
    }
    return a;
}

Series series(const Axis& a, const std::string& name,
              const std::function<double(const Bucket&)>& value) {
    Series s{name, {}};
    for (const Bucket* b : a.buckets) s.values.push_back(value(*b));
    return s;
}

double avg(int64_t a, int64_t b) {
    return b ? static_cast<double>(a) / b : 0;
}

}  // namespace

bool write_html(const Figures& f, const std::string& db_path, const std::string& path) {
    Axis a = make_axis(f);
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
        for (const auto& s : b.stops) all.stops[s.first] += s.second;
        all.oos_alarms += b.oos_alarms;
        all.oos_sec += b.oos_sec;
        all.queue_samples += b.queue_samples;
        all.queue_length_alarms += b.queue_length_alarms;
        all.queue_checkout_alarms += b.queue_checkout_alarms;
        all.suspects += b.suspects;
    }
    std::string body;
    auto section = [&](Group g, const std::string& note, const std::string& chart) {
        body += "<section>\n<h2>" + esc(group_title(g)) + "</h2>\n<p>" + esc(note) + "</p>\n" +
                chart + "</section>\n";
    };
    std::string axis_name = a.labels.size() && f.days.size() == 1 ? "per hour" : "per day";
    if (f.present[kTraffic])
        section(
            kTraffic,
            std::to_string(all.visitors) + " visitors, " + std::to_string(all.completed) +
                " completed visits, " + axis_name + ".",
            bar_chart(group_title(kTraffic), a.labels,
                      {series(a, "visitors", [](const Bucket& b) { return double(b.visitors); }),
                       series(a, "completed visits",
                              [](const Bucket& b) { return double(b.completed); })},
                      0));
    if (f.present[kStay])
        section(kStay,
                "Average stay " + fmt(avg(all.stay_min, all.completed), 1) +
                    " min, average shopping time " +
                    fmt(avg(all.shopping_min, all.shopping_count), 1) + " min, " + axis_name + ".",
                bar_chart(
                    group_title(kStay), a.labels,
                    {series(a, "average stay (min)",
                            [](const Bucket& b) { return avg(b.stay_min, b.completed); }),
                     series(a, "average shopping time (min)",
                            [](const Bucket& b) { return avg(b.shopping_min, b.shopping_count); })},
                    1));
    if (f.present[kSales])
        section(kSales,
                fmt(all.sales, 2) + " in " + std::to_string(all.transactions) + " transactions, " +
                    axis_name + ".",
                bar_chart(group_title(kSales), a.labels,
                          {series(a, "sales", [](const Bucket& b) { return b.sales; }),
                           series(a, "transactions",
                                  [](const Bucket& b) { return double(b.transactions); })},
                          2));
    if (f.present[kPeople])
        section(kPeople,
                std::to_string(all.people_in) + " in, " + std::to_string(all.people_out) +
                    " out (physical counters), " + axis_name + ".",
                bar_chart(group_title(kPeople), a.labels,
                          {series(a, "in", [](const Bucket& b) { return double(b.people_in); }),
                           series(a, "out", [](const Bucket& b) { return double(b.people_out); })},
                          0));
    if (f.present[kHuman])
        section(kHuman,
                std::to_string(all.human_in) + " in, " + std::to_string(all.human_out) + " out, " +
                    axis_name + ".",
                bar_chart(group_title(kHuman), a.labels,
                          {series(a, "in", [](const Bucket& b) { return double(b.human_in); }),
                           series(a, "out", [](const Bucket& b) { return double(b.human_out); })},
                          0));
    if (f.present[kHeatmap]) {
        std::vector<std::string> regions;
        Series stops{"stops", {}};
        int64_t total = 0;
        for (const auto& s : all.stops) {
            regions.push_back(s.first);
            stops.values.push_back(double(s.second));
            total += s.second;
        }
        section(kHeatmap, std::to_string(total) + " stops in all, by region.",
                bar_chart(group_title(kHeatmap), regions, {stops}, 0));
    }
    if (f.present[kOos])
        section(kOos,
                std::to_string(all.oos_alarms) + " alarms, " + fmt(all.oos_sec / 60.0, 1) +
                    " min in all, " + axis_name + ".",
                bar_chart(
                    group_title(kOos), a.labels,
                    {series(a, "alarms", [](const Bucket& b) { return double(b.oos_alarms); }),
                     series(a, "alarm minutes", [](const Bucket& b) { return b.oos_sec / 60.0; })},
                    1));
    if (f.present[kQueue])
        section(kQueue,
                std::to_string(all.queue_samples) + " samples, " +
                    std::to_string(all.queue_length_alarms) + " length alarms, " +
                    std::to_string(all.queue_checkout_alarms) + " checkout-time alarms, " +
                    axis_name + ".",
                bar_chart(group_title(kQueue), a.labels,
                          {series(a, "length alarms",
                                  [](const Bucket& b) { return double(b.queue_length_alarms); }),
                           series(a, "checkout-time alarms",
                                  [](const Bucket& b) { return double(b.queue_checkout_alarms); })},
                          0));
    if (f.present[kSuspect])
        section(kSuspect, std::to_string(all.suspects) + " alarms, " + axis_name + ".",
                bar_chart(group_title(kSuspect), a.labels,
                          {series(a, "alarms", [](const Bucket& b) { return double(b.suspects); })},
                          0));
    if (body.empty()) body = "<p>The summary tables hold no figures yet.</p>\n";

    std::string title = "Tallyra report";
    if (f.days.size() == 1) title += " " + f.days.begin()->first;
    std::string page;
    page += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n";
    page += "<meta charset=\"UTF-8\"/>\n<title>" + esc(title) + "</title>\n";
    page +=
        "<style>body{font-family:sans-serif;margin:2em;color:#222}"
        "section{margin-bottom:2em}h2{font-size:1.1em}svg{border:1px solid #ccc}</style>\n";
    page += "</head>\n<body>\n<h1>" + esc(title) + "</h1>\n<p>Database: " + esc(db_path) +
            "</p>\n" + body + "</body>\n</html>\n";
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) {
        perror(("tallyra report: cannot write " + path).c_str());
        return false;
    }
    bool ok = fwrite(page.data(), 1, page.size(), out) == page.size();
    ok = fclose(out) == 0 && ok;
    if (!ok) fprintf(stderr, "tallyra report: writing %s failed\n", path.c_str());
    return ok;
}

}  // namespace tallyra_cli
