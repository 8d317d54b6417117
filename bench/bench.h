// The bench: runs the figures of the table, each side by side with curl, and
// prints their rows. Its helpers are what every figure shares: outputs made
// fresh and compared, the sides taken in turn, a row from two sides' samples.
// The figures themselves are in figures.cpp.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "component.h"
#include "measure.h"
#include "options.h"
#include "processes.h"
#include "stats.h"

namespace molvane_bench {

class Bench {
public:
    explicit Bench(const Options& o)
        : m_o(o),
          m_module(o.Need("module"), true),
          m_src(o.Need("src")),
          m_out(o.Need("out")),
          m_runs(std::max(1, std::atoi(o.Get("runs", "5").c_str()))),
          m_curl(o.Get("curl", "/usr/bin/curl"))
    {
        std::stringstream list(o.Get("figures", "1,2,3,4,5,6,7,8,9,10,11,12,13,14"));
        for (std::string f; std::getline(list, f, ',');) m_figures.insert(std::atoi(f.c_str()));
        m_obj = m_module.Create(&m_sink);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    // The figures in the table's order; a figure's number is its label in
    // the table and in --figures, so that results of earlier runs compare.
    struct Figure {
        int number;
        const char* measures;
        void (Bench::*run)();
    };
    static const Figure kFigures[];

    void RunAll()
    {
        for (const Figure* f = kFigures; f->run; ++f) Step(*f);
    }

    // With --rows-only, the rows alone, for another run's table.
    void Print() const
    {
        if (!m_o.Get("rows-only").empty()) {
            PrintRows();
            for (const auto& f : m_failures) std::fprintf(stderr, "failed: %s\n", f.c_str());
            return;
        }
        PrintTable();
    }

    void PrintRows() const
    {
        for (const auto& r : m_rows)
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(),
                        r.ours.c_str(), r.curl.c_str(), r.ratio.c_str(), r.target.c_str(),
                        r.verdict.c_str(), r.cpuOurs.c_str(), r.cpuCurl.c_str(), r.cpuRatio.c_str(),
                        r.cpuVerdict.c_str());
    }

    void PrintTable() const
    {
        std::printf(
            "| figure | ours | curl | ratio | target | | CPU ours | CPU curl | CPU ratio | CPU ≤ curl "
            "|\n"
            "|---|---|---|---|---|---|---|---|---|---|\n");
        PrintRows();
        std::printf(
            "\nMedian (min–max) of %d runs per side (figure 9: %d; figure 11: more for the small sizes, "
            "see the plot), the sides alternating run by run, a different side first each run. "
            "Ours: in-process through IConveyor (early-bound) or IDispatch::Invoke (late-bound), object "
            "%s, "
            "a listener connected; in figures 9, 10, 11, 13 and 14 (command) the molvane command, one "
            "process per transfer; figure 14 from a network namespace whose link to the server delays "
            "each packet by 50 ms each way, its round trips the TCP connections and the requests that "
            "nginx logged for the call, beside its wall time in round-trip times; in figure 12 the "
            "Python package in an interpreter of its own. curl: one curl %s "
            "process per transfer (figure 4: a libcurl loop in-process; figure 12: urllib.request in an "
            "interpreter of its own). "
            "Time ratios are ours / curl (lower is better), throughput ratios ours / curl (higher is "
            "better). CPU is user + system time of the measured side (this process's getrusage for the "
            "in-process side, wait4 for a process), the median per GiB moved or per call.\n",
            m_runs, ProcessRuns(), m_module.how.c_str(), CurlVersion().c_str());
        if (!m_failures.empty()) {
            std::printf("\nFailures:\n");
            for (const auto& f : m_failures) std::printf("- %s\n", f.c_str());
        }
    }

    bool Failed() const { return !m_failures.empty(); }

private:
    static constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

    int ProcessRuns() const { return std::max(50, m_runs * 10); }

    void Step(const Figure& f)
    {
        if (!m_figures.count(f.number)) return;
        std::fprintf(stderr, "figure %d: %s\n", f.number, f.measures);
        try {
            (this->*f.run)();
        } catch (const std::exception& e) {
            m_failures.push_back("figure " + std::to_string(f.number) + ": " + e.what());
            std::fprintf(stderr, "figure %d failed: %s\n", f.number, e.what());
        }
    }

    static std::string CurlVersion() { return curl_version_info(CURLVERSION_NOW)->version; }

    std::string Src(const std::string& name) const { return m_src + "/" + name; }
    std::string Out(const std::string& name) const { return m_out + "/" + name; }
    double GiBOf(const std::string& name) const
    {
        return static_cast<double>(FileSize(Src(name))) / kGiB;
    }

    // Untimed, before and after each run: the output gone (before it is ever
    // written back) and the file system settled, so that no run pays for
    // another's writes.
    static void Fresh(const std::vector<std::string>& files, bool settle = true)
    {
        for (const auto& f : files) ::unlink(f.c_str());
        if (settle) ::sync();
    }

    // One round of a figure: each side once, starting with a different side
    // each round, so that no side always runs first (right after the other
    // side's writes and unlinks) or last.
    static void InTurn(int round, const std::vector<std::function<void()>>& sides)
    {
        for (std::size_t k = 0; k < sides.size(); ++k) sides[(round + k) % sides.size()]();
    }

    static void SameBytes(const std::string& a, const std::string& b, const std::string& what)
    {
        if (Wait(Spawn({"/usr/bin/cmp", "-s", a, b})) != 0)
            throw std::runtime_error(what + ": " + b + " differs from " + a);
    }

    // One side's turn in a run of a download figure: its outputs gone, the
    // measured transfer, on the first run each output compared with
    // `source`, and the outputs gone again.
    static void Fetch(int run, std::vector<Sample>& into, const std::vector<std::string>& outputs,
                      const std::string& source, const std::string& what,
                      const std::function<Sample()>& measure, bool settle = true)
    {
        Fresh(outputs, settle);
        into.push_back(measure());
        if (run == 0)
            for (const auto& f : outputs) SameBytes(source, f, what);
        Fresh(outputs, settle);
    }

    void Progress(const std::string& text) const { std::fprintf(stderr, "  %s\n", text.c_str()); }

    static std::string RunNote(
        int i, const std::vector<std::pair<std::string, const std::vector<Sample>*>>& sides,
        int digits = 3, const std::string& unit = "s")
    {
        std::string text = "run " + std::to_string(i + 1) + ":";
        for (const auto& [name, v] : sides)
            text += " " + name + " " +
                    (v->size() > static_cast<std::size_t>(i) ? Fixed((*v)[i].wall, digits) + " " + unit
                                                             : std::string("-")) +
                    ",";
        text.pop_back();
        return text;
    }

    // `curlNote` follows curl's cell: how curl's side ran, where that differs.
    void AddTimeRow(const std::string& figure, const std::vector<Sample>& ours,
                    const std::vector<Sample>& curl, double target, const CpuUnit& cpu,
                    const std::string& unit = "s", const std::string& curlNote = {})
    {
        const Stats a = Summarise(Walls(ours)), b = Summarise(Walls(curl));
        const double ratio = a.median / b.median;
        Row row{figure,          Cell(a, 3, unit),        Cell(b, 3, unit) + curlNote,
                Fixed(ratio, 2), "≤ " + Fixed(target, 2), Verdict(ratio <= target)};
        AddCpu(row, ours, curl, cpu);
        m_rows.push_back(row);
    }

    void AddFailedRow(const std::string& figure, const std::string& target, const std::string& why)
    {
        m_rows.push_back({figure, "failed", "", "", target, Verdict(false)});
        m_failures.push_back(figure + ": " + why);
    }

    std::vector<std::string> CurlGet(const std::string& url, const std::string& file) const
    {
        return {m_curl, "--http1.0", "-s", "-o", file, url};
    }

    // A download figure of one file: our object early-bound against one curl
    // process per run.
    void DownloadFigure(const std::string& figure, const std::string& url, const std::string& name,
                        double target, const std::vector<std::string>& curlExtra = {})
    {
        const std::string ours = Out("dl-ours.bin"), curl = Out("dl-curl.bin");
        std::vector<Sample> a, b;
        for (int i = 0; i < m_runs; ++i) {
            InTurn(i, {[&] {
                           Fetch(i, a, {ours}, Src(name), "DownloadFile",
                                 [&] { return Time([&] { Download(m_obj, url, ours); }); });
                       },
                       [&] {
                           auto args = CurlGet(url, curl);
                           args.insert(args.end() - 1, curlExtra.begin(), curlExtra.end());
                           Fetch(i, b, {curl}, Src(name), "curl",
                                 [&] { return RunTimed(args, "curl", Out("curl.err")); });
                       }});
            Progress(RunNote(i, {{"ours", &a}, {"curl", &b}}));
        }
        AddTimeRow(figure, a, b, target, PerGiB(GiBOf(name)));
    }

    // An upload figure of one file, to a target that exists before every
    // run (`replacing`) or to one that does not. Over http:// a bare socket
    // writer (one PUT, the file read and sent, nothing else) is a third side:
    // the server's own floor for the job, which no client can go below.
    void UploadFigure(const std::string& figure, const std::string& base, const std::string& dir,
                      double target, const std::vector<std::string>& curlExtra, bool replacing)
    {
        if (!replacing && dir.empty())
            throw std::runtime_error(figure + ": needs the folder of the uploads");
        const std::string src = Src("big.bin");
        const bool bare = base.rfind("http://", 0) == 0;
        auto putWithCurl = [&](const std::string& name) {
            std::vector<std::string> args = {m_curl, "--http1.0", "-s", "-f"};
            args.insert(args.end(), curlExtra.begin(), curlExtra.end());
            args.insert(args.end(), {"-T", src, base + "/" + name});
            return RunTimed(args, "curl -T", Out("curl.err"));
        };
        auto putBare = [&](const std::string& name) {
            return RunTimed({BarePath(), "write", "--url", base + "/" + name, "--file", src}, "bare write",
                            Out("cmd.err"));
        };
        // Untimed: the target there or gone, and the disk settled.
        auto before = [&](const std::string& name) {
            if (replacing)
                Fresh({});
            else
                RemoveRemote(dir, {name});
        };
        if (replacing) {
            putWithCurl("up-ours.bin");
            putWithCurl("up-curl.bin");
            if (bare) putWithCurl("up-bare.bin");
        }
        std::vector<Sample> ours, theirs, floor;
        for (int i = 0; i < m_runs; ++i) {
            std::vector<std::function<void()>> sides = {
                [&] {
                    before("up-ours.bin");
                    ours.push_back(Time([&] { Upload(m_obj, base + "/up-ours.bin", src); }));
                    if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-ours.bin", "UploadFile");
                },
                [&] {
                    before("up-curl.bin");
                    theirs.push_back(putWithCurl("up-curl.bin"));
                    if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-curl.bin", "curl -T");
                }};
            if (bare)
                sides.push_back([&] {
                    before("up-bare.bin");
                    floor.push_back(putBare("up-bare.bin"));
                    if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-bare.bin", "bare write");
                });
            InTurn(i, sides);
            Progress(bare ? RunNote(i, {{"ours", &ours}, {"curl", &theirs}, {"bare", &floor}})
                          : RunNote(i, {{"ours", &ours}, {"curl", &theirs}}));
        }
        RemoveRemote(dir, {"up-ours.bin", "up-curl.bin", "up-bare.bin"});
        AddTimeRow(figure, ours, theirs, target, PerGiB(GiBOf("big.bin")));
        if (bare)
            AddTimeRow(figure + ", against a bare socket writer", ours, floor, 1.10, PerGiB(GiBOf("big.bin")), "s",
                       " (one PUT, 256 KiB read and sent at a time)");
    }

    // Both kinds of target, one row each.
    void UploadFigures(const std::string& figure, const std::string& what, const std::string& base,
                       const std::string& dir, double target,
                       const std::vector<std::string>& curlExtra = {})
    {
        for (const bool replacing : {false, true}) {
            const std::string label =
                figure + ". UploadFile 1 GiB, " + what + (replacing ? " (replacing)" : " (new)");
            try {
                UploadFigure(label, base, dir, target, curlExtra, replacing);
            } catch (const std::exception& e) {
                AddFailedRow(label, "≤ " + Fixed(target, 2), e.what());
            }
        }
    }

    void DownloadHttp();
    void UploadHttp();
    static void RemoveRemote(const std::string& dir, const std::vector<std::string>& names);
    void FtpGetAndPut();
    static void LibcurlLoop(const std::string& url, const std::string& file, int calls);
    void ManySmallDownloads();
    void ParallelDownloads();
    void MemoryFigure(const std::string& label, const std::string& op, const std::string& file,
                      const std::string& url, const std::string& remoteDir,
                      const std::string& remoteName);
    void PeakMemory();
    void DownloadAndUploadHttps();
    void DownloadAndUploadNginx();
    std::vector<std::string> MolvaneGet(const std::string& url, const std::string& file) const;
    std::vector<std::string> CurlCommand(const std::string& url, const std::string& file) const;
    void CommandSmallDownload();
    void CommandToNullAndPipe();
    void CommandTimeAgainstSize();
    void PythonBesideUrllib();
    void SmallUploads();
    void OverAFarLink();
    void ListingBesideCurl();
    static std::string HumanSize(long long bytes);
    static std::string SelfPath();
    static std::string BarePath();

    const Options& m_o;
    Module m_module;
    std::string m_src, m_out;
    int m_runs;
    std::string m_curl;
    std::set<int> m_figures;
    CountingSink m_sink;
    IConveyor* m_obj = nullptr;
    std::vector<Row> m_rows;
    std::vector<std::string> m_failures;
};

}  // namespace molvane_bench
