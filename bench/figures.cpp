// The figures: each measures one job of the component beside curl doing the
// same job, and adds its rows to the table.
#include <latch>
#include <memory>
#include <thread>
#include <tuple>

#include "bench.h"

namespace molvane_bench {

// Times the component against curl and other baselines at the same transfers, and turns the
// samples into table rows with a limit and a verdict. The array pairs each figure's number and
// title with a member function and ends with a zero entry. Figures typically build URLs and output
// paths from the options in m_o, hand the competing sides as lambdas to InTurn for a number of
// rounds, and collect one Sample per side and round. Targets are cleared or put in place before
// the clock starts, and bytes are compared after it stops. Errors travel as exceptions; a few
// figures catch them and add a failed row so that the other rows still stand.
const Bench::Figure Bench::kFigures[] = {
    {1, "DownloadFile 1 GiB", &Bench::DownloadHttp},
    {2, "UploadFile 1 GiB", &Bench::UploadHttp},
    {3, "FTPGetFile / FTPPutFile 1 GiB", &Bench::FtpGetAndPut},
    {4, "1,000 DownloadFile calls of 1 KiB", &Bench::ManySmallDownloads},
    {5, "8 × 128 MiB at once", &Bench::ParallelDownloads},
    {6, "peak resident memory", &Bench::PeakMemory},
    {7, "https DownloadFile / UploadFile 1 GiB", &Bench::DownloadAndUploadHttps},
    {8, "nginx DownloadFile / UploadFile 1 GiB", &Bench::DownloadAndUploadNginx},
    {9, "one DownloadFile 1 KiB, whole process", &Bench::CommandSmallDownload},
    {10, "DownloadFile 1 GiB to /dev/null and into a pipe", &Bench::CommandToNullAndPipe},
    {11, "time per call against size", &Bench::CommandTimeAgainstSize},
    {12, "Python: 200 DownloadFile calls of 1 KiB beside urllib.request", &Bench::PythonBesideUrllib},
    {13, "uploads of 1 KiB to new and to existing targets, whole process", &Bench::SmallUploads},
    {14, "round trips over a link of 50 ms each way", &Bench::OverAFarLink},
    {15, "List of 10,000 files, whole process, beside curl and a reader", &Bench::ListingBesideCurl},
    {0, nullptr, nullptr},
};

// 1: DownloadFile of 1 GiB over http, early- and late-bound.
void Bench::DownloadHttp()
{
    const std::string url = m_o.Need("get") + "/big.bin";
    const std::string ours = Out("dl-ours.bin"), curl = Out("dl-curl.bin");
    // Both ways of calling reach the same object: m_obj through its own interface, disp through
    // IDispatch. Only the binding differs between the two rows.
    IDispatch* disp = nullptr;
    // A successful QueryInterface hands over a reference of its own, which is given back by the
    // Release after the rounds.
    Check(m_obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), "QueryInterface");
    std::vector<Sample> early, late, theirs;
    std::string lateError;
    for (int i = 0; i < m_runs; ++i) {
        // Time wraps only the Download call, so whatever Fetch does around the callable with the
        // output list and the source file stays out of the sample.
        auto earlySide = [&] {
            Fetch(i, early, {ours}, Src("big.bin"), "DownloadFile",
                  [&] { return Time([&] { Download(m_obj, url, ours); }); });
        };
        auto lateSide = [&] {
            // After the first late-bound failure this side does nothing in later rounds, while the
            // early-bound and curl sides go on.
            if (!lateError.empty()) return;
            try {
                Fetch(i, late, {ours}, Src("big.bin"), "DownloadFile (late-bound)",
                      [&] { return Time([&] { DownloadLate(disp, url, ours); }); });
            } catch (const std::exception& e) {
                lateError = e.what();  // the early-bound figure still stands
            }
        };
        auto curlSide = [&] {
            Fetch(i, theirs, {curl}, Src("big.bin"), "curl",
                  [&] { return RunTimed(CurlGet(url, curl), "curl"); });
        };
        InTurn(i, {earlySide, lateSide, curlSide});
        Progress(RunNote(i, {{"early", &early}, {"late", &late}, {"curl", &theirs}}));
    }
    // Gives back the reference from QueryInterface. It must come after the last round, since
    // lateSide calls through disp.
    disp->Release();
    Fresh({ours, curl});
    const CpuUnit cpu = PerGiB(GiBOf("big.bin"));
    AddTimeRow("1. DownloadFile 1 GiB, http (early-bound)", early, theirs, 1.00, cpu);
    // An empty text means no late-bound round threw. Otherwise the row carries the error, and late
    // samples from earlier rounds are not used.
    if (lateError.empty())
        AddTimeRow("1. DownloadFile 1 GiB, http (late-bound)", late, theirs, 1.00, cpu);
    else
        AddFailedRow("1. DownloadFile 1 GiB, http (late-bound)", "≤ 1.00", lateError);
}

// 2: UploadFile of 1 GiB (PUT to the WebDAV collection), to a new target
// and to one that exists before every run: on the server's disk (ext4)
// replacing costs more, the rename over an existing file forcing the new
// data out at once.
void Bench::UploadHttp() { UploadFigures("2", "http PUT", m_o.Need("put"), m_o.Get("put-dir"), 0.90); }

// Clears upload targets through the server's folder as seen on this machine, not through the
// protocol. With dir "/srv/up" and name "a.bin" the path is "/srv/up/a.bin". An empty dir means
// the folder is not known here: no path is built and the targets stay as they are.
void Bench::RemoveRemote(const std::string& dir, const std::vector<std::string>& names)
{
    std::vector<std::string> paths;
    if (!dir.empty())
        for (const auto& n : names) paths.push_back(dir + "/" + n);
    Fresh(paths);
}

// 3: FTPGetFile and FTPPutFile of 1 GiB.
void Bench::FtpGetAndPut()
{
    const std::string base = m_o.Need("ftp");
    // Uploads go to the same base as downloads unless ftp-put names another.
    const std::string putBase = m_o.Get("ftp-put", base);
    // This one is optional. When it is empty, the puts are still timed, but their bytes are not
    // compared and RemoveRemote has nothing to remove.
    const std::string dir = m_o.Get("ftp-put-dir");
    const std::string user = m_o.Need("ftp-user");
    std::string password = ReadFile(m_o.Need("ftp-password-file"));
    const std::string netrc = m_o.Need("netrc");
    const std::string src = Src("big.bin");
    const std::string ours = Out("ftp-ours.bin"), curl = Out("ftp-curl.bin");
    std::vector<Sample> getOurs, getCurl, getCat, putOurs, putCurl, replaceOurs, replaceCurl;
    // The server's floor for a put: a bare client that only reads and sends.
    std::vector<Sample> putBare, replaceBare;
    // The disk's own limit: the same bytes copied to a new file by cat.
    const std::string copy = Out("ftp-cat.bin");
    // The shell receives src as $0 and copy as $1, so the paths need no quoting inside the script.
    // With exec, cat takes the shell's place instead of running as a further child.
    const std::vector<std::string> cat = {"/bin/sh", "-c", "exec cat \"$0\" >\"$1\"", src, copy};
    for (int i = 0; i < m_runs; ++i) {
        // The three sides write to three different files, so none of them finds or overwrites
        // another's output.
        InTurn(i, {[&] {
                       Fetch(i, getOurs, {ours}, src, "FTPGetFile", [&] {
                           return Time([&] { FtpGet(m_obj, base + "/big.bin", ours, user, password); });
                       });
                   },
                   [&] {
                       Fetch(i, getCurl, {curl}, src, "curl ftp get", [&] {
                           return RunTimed(
                               {m_curl, "-s", "--netrc-file", netrc, "-o", curl, base + "/big.bin"},
                               "curl ftp get");
                       });
                   },
                   [&] { Fetch(i, getCat, {copy}, src, "cat", [&] { return RunTimed(cat, "cat"); }); }});
        // New targets first; the same puts again then replace them.
        RemoveRemote(dir, {"up-ours.bin", "up-curl.bin", "up-bare.bin"});
        // The loop variable points at the list our samples go to, and it also tells the passes
        // apart: comparing it with &putOurs picks the matching curl and bare lists. The order of
        // the two passes matters, because the second relies on the files that the first has left
        // on the server.
        for (auto* into : {&putOurs, &replaceOurs}) {
            auto* theirs = into == &putOurs ? &putCurl : &replaceCurl;
            auto* floor = into == &putOurs ? &putBare : &replaceBare;
            InTurn(i, {[&] {
                           Fresh({});
                           into->push_back(Time(
                               [&] { FtpPut(m_obj, putBase + "/up-ours.bin", src, user, password); }));
                           // The comparison comes after the sample is stored, so it adds nothing
                           // to the time. It runs in the first round only, and in both passes, so
                           // a new and a replaced target are each checked once.
                           if (i == 0 && !dir.empty())
                               SameBytes(src, dir + "/up-ours.bin", "FTPPutFile");
                       },
                       [&] {
                           Fresh({});
                           // curl takes the login from the netrc file, so no password appears
                           // among its arguments.
                           theirs->push_back(RunTimed({m_curl, "-s", "--netrc-file", netrc, "-T", src,
                                                       putBase + "/up-curl.bin"},
                                                      "curl ftp put"));
                           if (i == 0 && !dir.empty())
                               SameBytes(src, dir + "/up-curl.bin", "curl ftp put");
                       },
                       [&] {
                           Fresh({});
                           // The bare client gets the path of the password file, not its text.
                           floor->push_back(RunTimed({BarePath(), "ftp-put", "--url", putBase + "/up-bare.bin",
                                                      "--file", src, "--user", user, "--password-file",
                                                      m_o.Need("ftp-password-file")},
                                                     "bare ftp-put"));
                           // This also checks that the bare client really stores the whole file; a
                           // floor measured on a shorter upload would mean nothing.
                           if (i == 0 && !dir.empty())
                               SameBytes(src, dir + "/up-bare.bin", "bare ftp-put");
                       }});
        }
        RemoveRemote(dir, {"up-ours.bin", "up-curl.bin", "up-bare.bin"});
        Progress(RunNote(i, {{"get ours", &getOurs},
                             {"curl", &getCurl},
                             {"put ours", &putOurs},
                             {"curl", &putCurl},
                             {"replacing ours", &replaceOurs},
                             {"curl", &replaceCurl}}));
    }
    // Overwrites this function's copy of the password. It has to stay below the loop, since the
    // get and put lambdas read the string by reference in each round.
    std::fill(password.begin(), password.end(), '\0');
    const CpuUnit cpu = PerGiB(GiBOf("big.bin"));
    AddTimeRow("3. FTPGetFile 1 GiB", getOurs, getCurl, 1.00, cpu);
    // The same FTPGetFile samples serve two rows: against curl with a limit of 1.00, and against
    // cat with 1.10. At 2.1 s for ours and 2.0 s for cat the ratio is 1.05, which is within the
    // second limit.
    AddTimeRow("3. FTPGetFile 1 GiB, against cat of the same bytes to a new file", getOurs, getCat, 1.10,
               cpu, "s", " (cat)");
    // The two limits for a put pull in different directions. Against curl, 0.90 asks for at least
    // a tenth less time; against the bare client, 1.10 allows up to a tenth more than the server's
    // floor.
    AddTimeRow("3. FTPPutFile 1 GiB (new)", putOurs, putCurl, 0.90, cpu);
    AddTimeRow("3. FTPPutFile 1 GiB (new), against a bare FTP client", putOurs, putBare, 1.10, cpu, "s",
               " (one STOR, 256 KiB read and sent at a time)");
    AddTimeRow("3. FTPPutFile 1 GiB (replacing)", replaceOurs, replaceCurl, 0.90, cpu);
    AddTimeRow("3. FTPPutFile 1 GiB (replacing), against a bare FTP client", replaceOurs, replaceBare, 1.10,
               cpu, "s", " (one STOR, 256 KiB read and sent at a time)");
}

// The same requests as 1,000 DownloadFile calls: a fresh easy handle and
// a fresh connection for each, the body written to a freshly opened file.
void Bench::LibcurlLoop(const std::string& url, const std::string& file, int calls)
{
    for (int i = 0; i < calls; ++i) {
        // Mode "wb" empties the file on each pass, so after the loop it holds the body of the last
        // call alone.
        FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) throw std::runtime_error("cannot open " + file);
        CURL* e = curl_easy_init();
        if (!e) throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // curl_easy_setopt is variadic and reads numeric options as long, so the enum value has to
        // be cast; the 1L below is there for the same reason.
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        // The two options cover both ends of a transfer: FRESH_CONNECT keeps it from taking up an
        // old connection, FORBID_REUSE closes the connection when it is done. Each pass therefore
        // pays for a connect of its own.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        // std::fwrite has the shape of curl's write callback, with the FILE* as its last argument,
        // so it can be passed directly along with WRITEDATA.
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &std::fwrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, out);
        // The result is kept rather than tested at once, so that the handle is cleaned up and the
        // file closed before an exception can leave the loop.
        const CURLcode rc = curl_easy_perform(e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(e);
        // fclose stands first so that it runs whatever the transfer returned, and because it
        // flushes: a write error that shows up only then counts as a failure too. The status needs
        // its own test, since curl reports CURLE_OK for a 404 unless told to fail on it.
        if (std::fclose(out) != 0 || rc != CURLE_OK || status != 200)
            throw std::runtime_error("libcurl loop: " + std::string(curl_easy_strerror(rc)) +
                                     ", status " + std::to_string(status));
    }
}

// 4: 1,000 DownloadFile calls of 1 KiB on one object.
void Bench::ManySmallDownloads()
{
    constexpr int kCalls = 1000;
    const std::string url = m_o.Need("get") + "/small.bin";
    const std::string ours = Out("small-ours.bin"), curl = Out("small-curl.bin");
    std::vector<Sample> a, b;
    for (int i = 0; i < m_runs; ++i) {
        InTurn(i,
               {[&] {
                    Fresh({ours});
                    // The whole loop is timed as one span and then divided, which keeps the cost
                    // of reading the clock out of the single call. The factor turns seconds for
                    // the loop into milliseconds per call: 0.8 s for 1,000 calls is 0.8 × 1000 /
                    // 1000 = 0.8 ms.
                    a.push_back(Scaled(Time([&] {
                                           for (int k = 0; k < kCalls; ++k) Download(m_obj, url, ours);
                                       }),
                                       1000.0 / kCalls));
                    // Each call overwrites the same file, so this checks the bytes of the last
                    // call in the first round.
                    if (i == 0) SameBytes(Src("small.bin"), ours, "DownloadFile");
                },
                [&] {
                    Fresh({curl});
                    // The libcurl side runs inside this process as well, so neither side's figure
                    // includes starting a program.
                    b.push_back(Scaled(Time([&] { LibcurlLoop(url, curl, kCalls); }), 1000.0 / kCalls));
                    if (i == 0) SameBytes(Src("small.bin"), curl, "libcurl loop");
                }});
        Progress(RunNote(i, {{"ours", &a}, {"libcurl", &b}}, 3, "ms/call"));
    }
    Fresh({ours, curl});
    AddTimeRow("4. 1,000 × DownloadFile 1 KiB, one object (per call)", a, b, 1.00, PerCallMs(), "ms",
               " (libcurl loop)");
}

// 5: 8 threads × 128 MiB at once, one shared object or eight objects.
void Bench::ParallelDownloads()
{
    constexpr int kThreads = 8;
    const std::string url = m_o.Need("get") + "/mid.bin";
    // The total moved by all eight transfers together: 8 × 128 MiB gives 1024 MiB. The cast comes
    // first, so the product is worked out in floating point.
    const double mib = static_cast<double>(FileSize(Src("mid.bin"))) * kThreads / (1024.0 * 1024.0);
    // Eight independent objects, each with a listener of its own.
    std::vector<std::unique_ptr<CountingSink>> sinks;
    // Plain pointers that each own one reference, released after the last round. The sinks are
    // held by unique_ptr so that their addresses stay put while the vector grows, as Create is
    // given the bare pointer.
    std::vector<IConveyor*> eight;
    for (int t = 0; t < kThreads; ++t) {
        sinks.push_back(std::make_unique<CountingSink>());
        eight.push_back(m_module.Create(sinks.back().get()));
    }
    // Gives each transfer a file of its own, such as the one for par-one-3.bin, so that no two
    // threads or processes write to the same file, even when they share one object.
    auto outputs = [&](const std::string& tag) {
        std::vector<std::string> v;
        for (int t = 0; t < kThreads; ++t)
            v.push_back(Out("par-" + tag + "-" + std::to_string(t) + ".bin"));
        return v;
    };
    const auto oneOut = outputs("one"), eightOut = outputs("eight"), curlOut = outputs("curl");

    // Samples hold MiB/s as their wall figure and CPU seconds as theirs.
    auto ours = [&](bool shared, const std::vector<std::string>& files) {
        // Counts the eight workers and the measuring thread. With only eight, the workers could
        // start before the clock has been read.
        std::latch start(kThreads + 1);
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // No worker goes on until all nine have arrived, so the downloads begin together
                // and starting the threads is not part of the time.
                start.arrive_and_wait();
                try {
                    Download(shared ? m_obj : eight[t], url, files[t]);
                } catch (const std::exception& e) {
                    // An exception that left a thread's function would end the program, so its
                    // text is kept for the measuring thread. Each worker writes only to its own
                    // slot, and the slots are read after the joins, so no lock is needed.
                    errors[t] = e.what();
                }
            });
        // The CPU and the clock are read before this thread arrives at the latch. The workers are
        // still held there, so none of the transfer can fall outside the measurement.
        const double c0 = OwnCpu();
        const auto t0 = Clock::now();
        start.arrive_and_wait();
        for (auto& th : threads) th.join();
        const double s = Seconds(t0, Clock::now());
        const double cpu = OwnCpu() - c0;
        // Errors are raised only after all joins, because destroying a thread that is still
        // joinable ends the program. The first one in thread order is reported.
        for (const auto& e : errors)
            if (!e.empty()) throw std::runtime_error(e);
        // The wall field holds a rate here: 1024 MiB in 0.5 s is stored as 2048. Larger is better,
        // the opposite of the samples in the timed figures.
        return Sample{mib / s, cpu};
    };
    auto curls = [&]() {
        const auto t0 = Clock::now();
        std::vector<pid_t> pids;
        // All eight processes are started before the first is waited for, otherwise they would run
        // one after another. Their start-up is part of the time, unlike that of the threads above.
        for (int t = 0; t < kThreads; ++t) pids.push_back(Spawn(CurlGet(url, curlOut[t])));
        int bad = 0;
        double cpu = 0;
        for (pid_t p : pids) {
            double one = 0;
            // A failure is counted, not thrown at once, so that each child is still waited for and
            // its CPU time added.
            bad += Wait(p, &one) != 0;
            cpu += one;
        }
        // The clock stops when the last process has been reaped, so the slowest of the eight sets
        // the rate.
        const double s = Seconds(t0, Clock::now());
        if (bad) throw std::runtime_error("a curl process failed");
        return Sample{mib / s, cpu};
    };

    std::vector<Sample> one, many, theirs;
    for (int i = 0; i < m_runs; ++i) {
        const std::string src = Src("mid.bin");
        InTurn(i, {[&] {
                       Fetch(i, one, oneOut, src, "DownloadFile (shared object)",
                             [&] { return ours(true, oneOut); });
                   },
                   [&] {
                       Fetch(i, many, eightOut, src, "DownloadFile (eight objects)",
                             [&] { return ours(false, eightOut); });
                   },
                   [&] { Fetch(i, theirs, curlOut, src, "curl", curls); }});
        Progress(RunNote(i, {{"one object", &one}, {"eight objects", &many}, {"8 curls", &theirs}}, 0,
                         "MiB/s"));
    }
    // The objects are released while their sinks still exist; the sinks go when the function
    // returns.
    for (auto* o : eight) o->Release();
    // These medians are rates, as the samples hold MiB/s in their wall field.
    const Stats c = Summarise(Walls(theirs));
    for (const auto& [label, v] :
         {std::pair{"one shared object", &one}, std::pair{"eight objects", &many}}) {
        const Stats s = Summarise(Walls(*v));
        // Ours over curl's, and higher is better: 1800 against 2000 MiB/s is 0.90 and just passes.
        // The row is put together by hand because its limit is a lower bound, where the timed rows
        // have an upper one.
        const double ratio = s.median / c.median;
        Row row{std::string("5. 8 threads × 128 MiB, ") + label + " (aggregate)",
                Cell(s, 0, "MiB/s"),
                Cell(c, 0, "MiB/s") + " (8 processes)",
                Fixed(ratio, 2),
                "≥ 0.90",
                Verdict(ratio >= 0.90)};
        // The divisor is the sum of all eight transfers in GiB, 1024 / 1024 = 1 for 128 MiB files,
        // so CPU time is given per GiB moved and not per thread.
        AddCpu(row, *v, theirs, PerGiB(mib / 1024.0));
        m_rows.push_back(row);
    }
}

// One child process per transfer, ours (this program's mem-child) and
// curl's, both under /usr/bin/time.
void Bench::MemoryFigure(const std::string& label, const std::string& op, const std::string& file,
                         const std::string& url, const std::string& remoteDir,
                         const std::string& remoteName)
{
    // The program starts itself again as the child, so the peak belongs to one transfer and not to
    // the benchmark and its earlier figures.
    const std::string self = SelfPath();
    const std::string report = Out("mem-child.txt");
    const std::string ours = Out("mem-ours.bin"), curl = Out("mem-curl.bin");
    std::vector<double> peakOurs, growth, peakCurl;
    for (int i = 0; i < m_runs; ++i) {
        // The report goes too, so that a number from an earlier round cannot be read as this
        // one's.
        Fresh({ours, report});
        RemoveRemote(remoteDir, {remoteName});
        // The role of file depends on the operation: for an upload it is what the child sends, for
        // a download it is only the original whose size is compared.
        const std::string local = op == "download" ? ours : file;
        const long peak = PeakKiB({self, "mem-child", "--module", m_o.Need("module"), "--op", op,
                                   "--url", url, "--file", local},
                                  report, report, "molvane-bench mem-child");
        // The child's idle memory in KiB is the number at the head of the report. strtol stops at
        // the first character that is not a digit, so text behind it does no harm.
        const long idle = std::strtol(ReadFile(report).c_str(), nullptr, 10);
        // Checked in each round and by size alone: a transfer that stopped early would report a
        // peak for the wrong job.
        if (op == "download" && FileSize(ours) != FileSize(file))
            throw std::runtime_error("mem-child download is short");
        Fresh({curl});
        RemoveRemote(remoteDir, {remoteName});
        // For the upload, -f makes curl exit with an error when the server refuses the request, so
        // that a rejected PUT does not pass as a measured one.
        const long cpeak = op == "download" ? PeakKiB(CurlGet(url, curl), "/dev/null", report, "curl")
                                            : PeakKiB({m_curl, "--http1.0", "-s", "-f", "-T", file, url},
                                                      "/dev/null", report, "curl -T");
        peakOurs.push_back(peak / 1024.0);
        // What the transfer itself added, in MiB: a peak of 20480 KiB with 8192 KiB idle gives
        // 12.0.
        growth.push_back((peak - idle) / 1024.0);
        peakCurl.push_back(cpeak / 1024.0);
        Progress("run " + std::to_string(i + 1) + ": ours peak " + Fixed(peakOurs.back(), 1) +
                 " MiB (idle " + Fixed(idle / 1024.0, 1) + "), curl peak " + Fixed(peakCurl.back(), 1) +
                 " MiB");
    }
    Fresh({ours, curl, report});
    RemoveRemote(remoteDir, {remoteName});
    const Stats a = Summarise(peakOurs), g = Summarise(growth), c = Summarise(peakCurl);
    // The verdict rests on the largest growth of all rounds, not on a median, because one round
    // above 32 MiB already breaks the bound. The ratio to curl's peak is shown but does not
    // decide.
    m_rows.push_back({"6. peak RSS, " + label,
                      Cell(a, 1, "MiB") + ", +" + Fixed(g.max, 1) + " MiB over idle", Cell(c, 1, "MiB"),
                      Fixed(a.median / c.median, 2), "< 32 MiB over idle", Verdict(g.max < 32.0)});
}

// Runs MemoryFigure for both directions at 1 GiB and, when huge.bin is there, at its size too;
// memory that grew with the file would show between the two. The downloads pass no server folder
// or name, so nothing is removed on the server. Both uploads can share up-mem.bin because
// MemoryFigure clears it before each transfer and at the end.
void Bench::PeakMemory()
{
    const std::string get = m_o.Need("get"), put = m_o.Need("put"), dir = m_o.Get("put-dir");
    MemoryFigure("DownloadFile 1 GiB", "download", Src("big.bin"), get + "/big.bin", {}, {});
    MemoryFigure("UploadFile 1 GiB", "upload", Src("big.bin"), put + "/up-mem.bin", dir, "up-mem.bin");
    if (FileSize(Src("huge.bin")) > 0) {
        const std::string size = HumanSize(FileSize(Src("huge.bin")));
        MemoryFigure("DownloadFile " + size, "download", Src("huge.bin"), get + "/huge.bin", {}, {});
        MemoryFigure("UploadFile " + size, "upload", Src("huge.bin"), put + "/up-mem.bin", dir,
                     "up-mem.bin");
    }
}

// 7: DownloadFile and UploadFile of 1 GiB over https (the same server,
// its certificate from a CA of the run's own).
void Bench::DownloadAndUploadHttps()
{
    // HTTP/1.1 for curl here: with --http1.0 it offers ALPN "http/1.0",
    // which Apache's TLS answers in a way curl refuses ("bad extension").
    const std::vector<std::string> ca = {"--cacert", m_o.Need("cacert"), "--http1.1"};
    // The allowed ratio is lower here than for the same download over plain http: 0.85 instead of
    // 1.00.
    DownloadFigure("7. DownloadFile 1 GiB, https", m_o.Need("https-get") + "/big.bin", "big.bin", 0.85,
                   ca);
    UploadFigures("7", "https PUT", m_o.Need("https-put"), m_o.Get("put-dir"), 0.90, ca);
}

// 8: the same 1 GiB downloads and uploads against nginx, over http and
// https.
void Bench::DownloadAndUploadNginx()
{
    const std::vector<std::string> ca = {"--cacert", m_o.Need("cacert")};
    // One folder serves both nginx upload figures, so http and https puts land in the same place.
    const std::string dir = m_o.Get("nginx-put-dir");
    DownloadFigure("8. DownloadFile 1 GiB, http, nginx", m_o.Need("nginx-get") + "/big.bin", "big.bin",
                   1.00);
    DownloadFigure("8. DownloadFile 1 GiB, https, nginx", m_o.Need("nginx-https-get") + "/big.bin",
                   "big.bin", 0.85, ca);
    UploadFigures("8", "http PUT, nginx", m_o.Need("nginx-put"), dir, 0.90);
    UploadFigures("8", "https PUT, nginx", m_o.Need("nginx-https-put"), dir, 0.90, ca);
}

// The argument list for one download with the molvane command, program first. The figures that
// time whole downloads use it with a real file or with /dev/null as the target.
std::vector<std::string> Bench::MolvaneGet(const std::string& url, const std::string& file) const
{
    return {m_o.Need("molvane"), "DownloadFile", url, file};
}

// The counterpart of MolvaneGet for curl. It names no HTTP version, so curl uses its own default
// here.
std::vector<std::string> Bench::CurlCommand(const std::string& url, const std::string& file) const
{
    return {m_curl, "-s", "-o", file, url};
}

// 9: one small download as a whole command: the molvane command against
// a curl process, each started, run and ended, many times.
void Bench::CommandSmallDownload()
{
    const std::string url = m_o.Need("nginx-get") + "/small.bin";
    const std::string ours = Out("cmd-ours.bin"), curl = Out("cmd-curl.bin");
    std::vector<Sample> a, b;
    // The round count comes from ProcessRuns, as for the smallest sizes in figure 11, not straight
    // from m_runs.
    const int runs = ProcessRuns();
    for (int i = 0; i < runs; ++i) {
        InTurn(i, {[&] {
                       Fetch(
                           i, a, {ours}, Src("small.bin"), "molvane DownloadFile",
                           [&] {
                               // RunTimed gives seconds and the row is in milliseconds: 0.004 s
                               // becomes 4 ms.
                               return Scaled(RunTimed(MolvaneGet(url, ours), "molvane", Out("cmd.err")),
                                             1e3);
                           },
                           false);
                   },
                   [&] {
                       Fetch(
                           i, b, {curl}, Src("small.bin"), "curl",
                           [&] {
                               return Scaled(RunTimed(CurlCommand(url, curl), "curl", Out("cmd.err")),
                                             1e3);
                           },
                           false);
                   }});
    }
    // Reported once at the end, not round by round, as medians over all runs.
    Progress("ours " + Fixed(Summarise(Walls(a)).median, 2) + " ms, curl " +
             Fixed(Summarise(Walls(b)).median, 2) + " ms (medians of " + std::to_string(runs) + ")");
    // The strictest limit against curl among these rows: when curl takes 10 ms, the molvane
    // command may take 5.5 ms at most.
    AddTimeRow("9. molvane DownloadFile 1 KiB, whole process, nginx", a, b, 0.55, PerCallMs(), "ms",
               " (curl -s -o)");
}

// 10: 1 GiB through the command to /dev/null and into a pipe.
void Bench::CommandToNullAndPipe()
{
    const std::string url = m_o.Need("nginx-get") + "/big.bin";
    // Nothing is left in a file to compare afterwards, so the pipe runs are given the size of the
    // source along with the command.
    const long long size = FileSize(Src("big.bin"));
    const CpuUnit cpu = PerGiB(GiBOf("big.bin"));
    const std::string& molvane = m_o.Need("molvane");
    std::vector<Sample> nullOurs, nullCurl, nullBare, pipeOurs, stdoutOurs, pipeCurl;
    for (int i = 0; i < m_runs; ++i) {
        // The /dev/null sides and the pipe sides go to InTurn as separate groups, which keeps the
        // sides that are compared with each other close together in time.
        InTurn(
            i,
            {[&] {
                 nullOurs.push_back(RunTimed(MolvaneGet(url, "/dev/null"), "molvane", Out("cmd.err")));
             },
             [&] {
                 nullCurl.push_back(RunTimed(CurlCommand(url, "/dev/null"), "curl", Out("cmd.err")));
             },
             [&] {
                 nullBare.push_back(
                     RunTimed({BarePath(), "read", "--url", url}, "bare read", Out("cmd.err")));
             }});
        InTurn(
            i,
            {[&] {
                 pipeOurs.push_back(RunIntoPipe({molvane, "DownloadFile", url, "-"}, "molvane", size));
             },
             [&] {
                 // The status line goes to standard error, as it does for -.
                 stdoutOurs.push_back(
                     RunIntoPipe({molvane, "DownloadFile", url, "/dev/stdout"}, "molvane", size));
             },
             [&] {
                 // One set of curl samples is the partner for both pipe rows, the one for - and
                 // the one for /dev/stdout.
                 pipeCurl.push_back(RunIntoPipe({m_curl, "-s", url}, "curl", size));
             }});
        Progress(RunNote(i, {{"/dev/null ours", &nullOurs},
                             {"curl", &nullCurl},
                             {"pipe ours (-)", &pipeOurs},
                             {"ours (/dev/stdout)", &stdoutOurs},
                             {"curl", &pipeCurl}}));
    }
    AddTimeRow("10. molvane DownloadFile 1 GiB to /dev/null, nginx", nullOurs, nullCurl, 1.00, cpu, "s",
               " (curl -s -o /dev/null)");
    AddTimeRow("10. molvane DownloadFile 1 GiB to /dev/null, against a bare socket reader, nginx",
               nullOurs, nullBare, 1.10, cpu, "s", " (one GET, every byte received and dropped)");
    AddTimeRow("10. molvane DownloadFile 1 GiB - into a pipe, nginx", pipeOurs, pipeCurl, 1.00, cpu, "s",
               " (curl -s into a pipe)");
    AddTimeRow("10. molvane DownloadFile 1 GiB /dev/stdout into a pipe, nginx", stdoutOurs, pipeCurl,
               1.00, cpu, "s", " (curl -s into a pipe)");
}

// 11: time per call against size, from 1 KiB to 4 GiB, to a file: the
// molvane command and a curl process side by side, and our object in
// this process beside them. The medians go to --scaling-data for the plot.
void Bench::CommandTimeAgainstSize()
{
    const std::string base = m_o.Need("nginx-get");
    std::vector<std::string> names = {"small.bin", "s64k.bin", "s1m.bin", "s64m.bin", "big.bin"};
    // Only the largest size is optional. A missing file among the other names ends the figure with
    // an exception below.
    if (FileSize(Src("huge.bin")) > 0) names.push_back("huge.bin");
    const std::string ours = Out("scale-ours.bin"), curl = Out("scale-curl.bin"),
                      inproc = Out("scale-in.bin");
    std::ofstream data;
    if (!m_o.Get("scaling-data").empty()) {
        data.open(m_o.Get("scaling-data"));
        // The column order has to match the values written at the end of each size's turn. Times
        // are in seconds, whatever unit the table shows.
        data << "series\tbytes\tmedian_s\tmin_s\tmax_s\tcpu_s\truns\n";
    }
    for (const auto& name : names) {
        const long long size = FileSize(Src(name));
        if (size <= 0) throw std::runtime_error("missing " + Src(name));
        const std::string url = base + "/" + name;
        // Small calls vary more from run to run and cost little: more runs.
        const int runs = size <= (1 << 20) ? ProcessRuns() : size <= (64 << 20) ? m_runs * 2 : m_runs;
        // Handed to Fetch as its last argument. It is false up to 1 MiB, the value figure 9 passes
        // for its small download.
        const bool settle = size > (1 << 20);
        std::vector<Sample> a, b, c;
        for (int i = 0; i < runs; ++i) {
            InTurn(i,
                   {[&] {
                        Fetch(
                            i, a, {ours}, Src(name), "molvane DownloadFile",
                            [&] { return RunTimed(MolvaneGet(url, ours), "molvane", Out("cmd.err")); },
                            settle);
                    },
                    [&] {
                        Fetch(
                            i, b, {curl}, Src(name), "curl",
                            [&] { return RunTimed(CurlCommand(url, curl), "curl", Out("cmd.err")); },
                            settle);
                    },
                    [&] {
                        // The in-process samples get no table row; they go to the progress line
                        // and the plot data only.
                        Fetch(
                            i, c, {inproc}, Src(name), "DownloadFile",
                            [&] { return Time([&] { Download(m_obj, url, inproc); }); }, settle);
                    }});
        }
        const std::string size_text = HumanSize(size);
        // Below 64 MiB the table shows milliseconds; from exactly 64 MiB on it shows seconds.
        const bool small = size < (64 << 20);
        const double scale = small ? 1e3 : 1.0;
        const std::string unit = small ? "ms" : "s";
        // Scaled copies for the table only. The originals stay in seconds, which the progress line
        // and the plot data below count on.
        std::vector<Sample> as, bs;
        for (const auto& s : a) as.push_back(Scaled(s, scale));
        for (const auto& s : b) bs.push_back(Scaled(s, scale));
        // For small sizes the samples are already in milliseconds, so the unit's factor is 1.0; a
        // second scaling here would be off by a thousand. Large sizes report CPU time per GiB
        // instead.
        const CpuUnit cpu =
            small ? CpuUnit{1.0, "ms/call", 1.0, 2} : PerGiB(static_cast<double>(size) / kGiB);
        AddTimeRow("11. molvane DownloadFile " + size_text + " (command), nginx", as, bs, 1.00, cpu,
                   unit, " (curl -s -o)");
        Progress(size_text + ": command " + Fixed(Summarise(Walls(a)).median * 1e3, 2) + " ms, curl " +
                 Fixed(Summarise(Walls(b)).median * 1e3, 2) + " ms, in-process " +
                 Fixed(Summarise(Walls(c)).median * 1e3, 2) + " ms (" + std::to_string(runs) + " runs)");
        if (data)
            for (const auto& [series, v] :
                 {std::pair{"molvane command", &a}, std::pair{"curl command", &b},
                  std::pair{"DownloadFile in-process", &c}}) {
                // Taken from the unscaled samples, so all sizes share one unit on the plot. The
                // last column is the number of samples, which differs with the size.
                const Stats s = Summarise(Walls(*v));
                data << series << '\t' << size << '\t' << s.median << '\t' << s.min << '\t' << s.max
                     << '\t' << Summarise(Cpus(*v)).median << '\t' << v->size() << '\n';
            }
    }
    // All sizes reuse these three paths, so one removal after the last size is enough.
    Fresh({ours, curl, inproc});
}

// Names a size by the largest unit that divides it without a remainder, so the text is exact and
// never rounded. 65536 gives "64 KiB", 1610612736 is not a whole number of GiB and gives "1536
// MiB", and 1500 falls through to "1500 B", as does 0 to "0 B".
std::string Bench::HumanSize(long long bytes)
{
    struct Unit {
        long long size;
        const char* name;
    };
    for (const Unit u : {Unit{1LL << 30, " GiB"}, Unit{1LL << 20, " MiB"}, Unit{1LL << 10, " KiB"}})
        if (bytes >= u.size && bytes % u.size == 0) return std::to_string(bytes / u.size) + u.name;
    return std::to_string(bytes) + " B";
}

// Follows Linux's /proc/self/exe link to the running program, so the result does not depend on the
// working directory or on how the program was called.
std::string Bench::SelfPath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    // readlink does not end its result with a null character, so the string is built from the
    // returned length.
    return std::string(buf, static_cast<std::size_t>(n));
}

// The bare clients (bench/bare.cpp), built beside the driver.
std::string Bench::BarePath()
{
    const std::string self = SelfPath();
    // Keeps the folder with its slash and swaps the last part: /opt/b/driver becomes
    // /opt/b/molvane-bench-bare.
    return self.substr(0, self.rfind('/') + 1) + "molvane-bench-bare";
}

// 12: a Python script's calls, through the Python package, against the
// same downloads with urllib.request: the first call with the object's
// creation, and the 200 calls that follow, each side in an interpreter of
// its own (bench/python_calls.py), run by run in turn.
void Bench::PythonBesideUrllib()
{
    constexpr int kCalls = 200;
    // The package's folder goes into PYTHONPATH of this process before the first Spawn, so that
    // the interpreters started below can import it.
    const std::string script = m_o.Need("python-calls");
    ::setenv("PYTHONPATH", m_o.Need("python-path").c_str(), 1);
    const std::string url = m_o.Need("nginx-get") + "/small.bin";
    const std::string report = Out("python.txt");
    std::vector<Sample> firstOurs, firstTheirs, callsOurs, callsTheirs;
    // One run of one side: starts an interpreter, waits for it, reads its figures from the report
    // and splits them into the first call and the batch. The name selects the side within the
    // script and also keeps the output files apart.
    auto side = [&](const std::string& name, std::vector<Sample>& first, std::vector<Sample>& calls,
                    int run) {
        const std::string file = Out("py-" + name + ".bin");
        // An old report must go first, or its figures could be taken for those of this run.
        Fresh({file, report}, false);
        Io io;
        io.out = report;
        io.err = Out("python.err");
        const int status =
            Wait(Spawn({"/usr/bin/python3", script, name, url, file, std::to_string(kCalls)}, io));
        // The interpreter's standard error goes into the message, so a Python traceback ends up
        // where the failure is reported.
        if (status != 0)
            throw std::runtime_error("python_calls.py " + name + " exited with " +
                                     std::to_string(status) + ": " + ReadFile(io.err));
        std::istringstream in(ReadFile(report));
        Sample a, b;
        // The script prints four numbers in this order: wall and CPU seconds of the first call,
        // then the same two for the whole batch. Fewer than four is an error, not a zero.
        if (!(in >> a.wall >> a.cpu >> b.wall >> b.cpu))
            throw std::runtime_error("python_calls.py: no figures");
        first.push_back(Scaled(a, 1e3));
        // Turns the batch's seconds into milliseconds per call. The factor is 1000 / 200 = 5, so
        // 0.1 s for the batch is 0.5 ms a call.
        calls.push_back(Scaled(b, 1e3 / kCalls));
        if (run == 0) SameBytes(Src("small.bin"), file, "python_calls.py " + name);
        Fresh({file, report}, false);
    };
    // At least ten rounds, however small m_runs is: 3 still gives 10, while 7 gives 14.
    const int runs = std::max(10, m_runs * 2);
    for (int i = 0; i < runs; ++i) {
        InTurn(i, {[&] { side("molvane", firstOurs, callsOurs, i); },
                   [&] { side("urllib", firstTheirs, callsTheirs, i); }});
        Progress(RunNote(i, {{"ours", &callsOurs}, {"urllib", &callsTheirs}}, 3, "ms/call"));
    }
    AddTimeRow("12. Python, object creation + first DownloadFile 1 KiB, nginx", firstOurs, firstTheirs,
               1.00, PerCallMs(), "ms", " (urllib.request, first urlopen)");
    AddTimeRow("12. Python, 200 × DownloadFile 1 KiB, one object (per call), nginx", callsOurs,
               callsTheirs, 1.00, PerCallMs(), "ms", " (urllib.request.urlopen)");
}

// 13: one upload of 1 KiB as a whole command, the molvane command against a
// curl process, to a target that is not there and to one that is (the
// server's upload areas are on disk), over http and https (Apache and
// nginx) and FTP.
void Bench::SmallUploads()
{
    const std::string src = Src("small.bin");
    const std::string molvane = m_o.Need("molvane");
    const std::string netrc = m_o.Need("netrc");
    // The run's own FTP user, made for it and removed with it: its password
    // may stand on the command line of both sides.
    std::string password = ReadFile(m_o.Need("ftp-password-file"));
    while (!password.empty() && password.back() == '\n') password.pop_back();
    const std::vector<std::string> ca = {"--cacert", m_o.Need("cacert"), "--http1.1"};
    // One server and protocol to upload to. what goes into the row's label, base is the URL, and
    // dir is the same place as a local folder, used to check, clear and compare. curlExtra holds
    // the options only curl needs, and ftp selects the command's verb, the login arguments and the
    // bare client.
    struct Target {
        std::string what, base, dir;
        std::vector<std::string> curlExtra;
        bool ftp;
    };
    // Each target is filled in the order of the struct's fields, so a field added in the middle
    // would shift the values. With two passes each, the four targets give eight rows, and FTP adds
    // two more against the bare client.
    const std::vector<Target> targets = {
        {"http PUT", m_o.Need("put"), m_o.Get("put-dir"), {"--http1.0", "-f"}, false},
        {"https PUT", m_o.Need("https-put"), m_o.Get("put-dir"), ca, false},
        {"http PUT, nginx", m_o.Need("nginx-put"), m_o.Get("nginx-put-dir"), {"--http1.0", "-f"}, false},
        {"FTP",
         m_o.Get("ftp-put", m_o.Need("ftp")),
         m_o.Get("ftp-put-dir"),
         {"--netrc-file", netrc},
         true},
    };
    // At least twenty rounds per target and pass: an m_runs of 3 gives 20, and 6 gives 24.
    const int runs = std::max(20, m_runs * 4);
    for (const Target& t : targets) {
        for (const bool replacing : {false, true}) {
            const std::string label = "13. molvane " + std::string(t.ftp ? "FTPPutFile" : "UploadFile") +
                                      " 1 KiB, " + t.what + (replacing ? " (replacing)" : " (new)") +
                                      ", whole process";
            // The try covers one target in one pass, so a server that is down costs only its own
            // rows.
            try {
                // Without the local folder there is no way to remove a target or see that it
                // exists, so new and replacing could not be told apart.
                if (t.dir.empty()) throw std::runtime_error("needs the folder of the uploads");
                const std::string ours = t.base + "/small-ours.bin", theirs = t.base + "/small-curl.bin";
                std::vector<std::string> oursArgs = {molvane, t.ftp ? "FTPPutFile" : "UploadFile", ours,
                                                     src};
                // The FTP verb takes the user and the password after the source file; the http
                // uploads end with the file.
                if (t.ftp) oursArgs.insert(oursArgs.end(), {m_o.Need("ftp-user"), password});
                std::vector<std::string> curlArgs = {m_curl, "-s"};
                curlArgs.insert(curlArgs.end(), t.curlExtra.begin(), t.curlExtra.end());
                curlArgs.insert(curlArgs.end(), {"-T", src, theirs});
                // Puts the target into the state the pass needs, ahead of the timed run. A new
                // target is removed before each run. For replacing, FileSize below zero means the
                // file is absent, and the side's own command uploads it once untimed; after that
                // each run leaves the target for the next.
                auto before = [&](const std::string& name, const std::vector<std::string>& put) {
                    if (replacing && FileSize(t.dir + "/" + name) < 0)
                        RunTimed(put, "first upload", Out("cmd.err"));
                    if (!replacing) RemoveRemote(t.dir, {name});
                };
                // Over FTP the server's login is most of a small upload: a
                // bare client beside the two shows what is left to a client.
                const std::vector<std::string> bareArgs = {
                    BarePath(), "ftp-put", "--url", t.base + "/small-bare.bin", "--file", src, "--user",
                    m_o.Get("ftp-user"), "--password-file", m_o.Get("ftp-password-file")};
                // floor stays empty for the http and https targets and is read only under t.ftp.
                std::vector<Sample> a, b, floor;
                for (int i = 0; i < runs; ++i) {
                    // A vector rather than a fixed list, because FTP adds a third side. The
                    // lambdas hold references to this pass's locals, so they must not outlive it.
                    std::vector<std::function<void()>> sides = {
                        [&] {
                            before("small-ours.bin", oursArgs);
                            // The call to before has returned by now, so neither the removal nor
                            // the first upload counts in the sample.
                            a.push_back(Scaled(RunTimed(oursArgs, "molvane", Out("cmd.err")), 1e3));
                            if (i == 0) SameBytes(src, t.dir + "/small-ours.bin", "molvane");
                        },
                        [&] {
                            before("small-curl.bin", curlArgs);
                            b.push_back(Scaled(RunTimed(curlArgs, "curl -T", Out("cmd.err")), 1e3));
                            if (i == 0) SameBytes(src, t.dir + "/small-curl.bin", "curl -T");
                        }};
                    if (t.ftp)
                        sides.push_back([&] {
                            before("small-bare.bin", bareArgs);
                            floor.push_back(Scaled(RunTimed(bareArgs, "bare ftp-put", Out("cmd.err")), 1e3));
                            if (i == 0) SameBytes(src, t.dir + "/small-bare.bin", "bare ftp-put");
                        });
                    InTurn(i, sides);
                }
                // The pass for new targets thus leaves nothing behind, which is why the replacing
                // pass makes its own first upload.
                RemoveRemote(t.dir, {"small-ours.bin", "small-curl.bin", "small-bare.bin"});
                Progress(label + ": ours " + Fixed(Summarise(Walls(a)).median, 2) + " ms, curl " +
                         Fixed(Summarise(Walls(b)).median, 2) + " ms" +
                         (t.ftp ? ", bare " + Fixed(Summarise(Walls(floor)).median, 2) + " ms" : ""));
                AddTimeRow(label, a, b, 0.90, PerCallMs(), "ms", " (curl -T)");
                if (t.ftp)
                    AddTimeRow(label + ", against a bare FTP client", a, floor, 1.10, PerCallMs(), "ms",
                               " (log in, TYPE I, EPSV, STOR, QUIT)");
            } catch (const std::exception& e) {
                AddFailedRow(label, "≤ 0.90", e.what());
            }
        }
    }
    // Only after the last target, since the FTP argument lists are built from this string in both
    // passes.
    std::fill(password.begin(), password.end(), '\0');
}

// 14: the same jobs from a far client (bench/run runs this figure in a
// network namespace whose link delays each packet by 50 ms each way): one
// download and one upload of 1 KiB (to a new and to an existing target) as
// whole commands, each side's round trips counted from the server's log:
// every TCP connection and every request it took for the call.
void Bench::OverAFarLink()
{
    const std::string get = m_o.Need("far-get"), put = m_o.Need("far-put"),
                      dir = m_o.Need("far-put-dir");
    const std::string log = m_o.Need("far-log");
    // The round-trip time in seconds. The default of 100 ms is the 50 ms of each direction added
    // up, giving 0.1.
    const double rtt = std::atof(m_o.Get("far-rtt-ms", "100").c_str()) / 1e3;
    const std::string molvane = m_o.Need("molvane");
    const std::string src = Src("small.bin"), local = Out("far.bin");
    // The log's lines since `from`: "connection method status".
    auto roundTrips = [&](long long from) {
        // Starts at the byte where the log ended before the run, so lines of earlier runs are left
        // out.
        std::istringstream in(ReadFile(log).substr(static_cast<std::size_t>(from)));
        std::set<std::string> connections;
        int requests = 0;
        // A request counts only when all three fields were read. The set keeps each connection
        // once, so two requests on one connection make 1 + 2 = 3 round trips, and the same two on
        // separate connections make 4.
        for (std::string connection, method, status; in >> connection >> method >> status; ++requests)
            connections.insert(connection);
        return static_cast<double>(connections.size() + requests);
    };
    struct Job {
        std::string what;
        std::vector<std::string> ours, curl;
        int replacing;  // -1: a download; 0: upload to a new target; 1: to an existing one
    };
    // Both upload jobs use the same names on the server. That works because the jobs run one after
    // another and each clears the names at its end.
    const std::vector<Job> jobs = {
        {"DownloadFile 1 KiB",
         {molvane, "DownloadFile", get + "/small.bin", local},
         {m_curl, "-s", "-o", local, get + "/small.bin"},
         -1},
        {"UploadFile 1 KiB (new)",
         {molvane, "UploadFile", put + "/far-ours.bin", src},
         {m_curl, "-s", "-f", "-T", src, put + "/far-curl.bin"},
         0},
        {"UploadFile 1 KiB (replacing)",
         {molvane, "UploadFile", put + "/far-ours.bin", src},
         {m_curl, "-s", "-f", "-T", src, put + "/far-curl.bin"},
         1},
    };
    for (const Job& job : jobs) {
        const std::string label = "14. molvane " + job.what + ", 50 ms each way, whole process";
        try {
            std::vector<Sample> a, b;
            std::vector<double> tripsA, tripsB;
            // One run of one side: bring the target into the state the job needs, note the end of
            // the log, time the command, then count what the server has logged since. The mark has
            // to come after the preparation.
            auto side = [&](const std::vector<std::string>& args, const std::string& name,
                            std::vector<Sample>& into, std::vector<double>& trips) {
                if (job.replacing == 0) RemoveRemote(dir, {name});
                // This upload happens before the log's length is taken, so its connection and
                // request are not counted against the run.
                if (job.replacing == 1 && FileSize(dir + "/" + name) < 0)
                    RunTimed(args, "first upload", Out("cmd.err"));
                Fresh({local}, false);
                // A log that does not exist yet has a negative size; the reading then starts at 0.
                const long long from = std::max(0LL, FileSize(log));
                into.push_back(RunTimed(args, args[0], Out("cmd.err")));
                // nginx writes its line when the answer is sent: give it the moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Both lists grow by one per run, so times and trips cover the same rounds.
                trips.push_back(roundTrips(from));
            };
            for (int i = 0; i < m_runs; ++i)
                InTurn(i, {[&] { side(job.ours, "far-ours.bin", a, tripsA); },
                           [&] { side(job.curl, "far-curl.bin", b, tripsB); }});
            RemoveRemote(dir, {"far-ours.bin", "far-curl.bin"});
            Fresh({local}, false);
            const Stats wa = Summarise(Walls(a)), wb = Summarise(Walls(b));
            const Stats ta = Summarise(tripsA), tb = Summarise(tripsB);
            // Shows the median time also as a multiple of the round-trip time: 0.25 s at 0.1 s per
            // trip reads 2.5 × RTT.
            auto cell = [&](const Stats& wall, const Stats& trips) {
                return Cell(wall, 3, "s") + ", " + Fixed(trips.median, 0) + " round trips (" +
                       Fixed(wall.median / rtt, 1) + " × RTT)";
            };
            // The verdict compares trips, not time, and strictly: our worst round must not exceed
            // curl's median. The time ratio is in the row for the reader only.
            Row row{label,
                    cell(wa, ta),
                    cell(wb, tb),
                    Fixed(wa.median / wb.median, 2),
                    "round trips ≤ curl's",
                    Verdict(ta.max <= tb.median)};
            // These samples are still in seconds, so the CPU unit carries the factor 1e3 itself,
            // unlike figure 11, where small samples are scaled beforehand.
            AddCpu(row, a, b, CpuUnit{1.0, "ms/call", 1e3, 2});
            m_rows.push_back(row);
            Progress(label + ": ours " + row.ours + ", curl " + row.curl);
        } catch (const std::exception& e) {
            // A failed job still gets its row, and the remaining jobs go on.
            AddFailedRow(label, "round trips ≤ curl's", e.what());
        }
    }
}

}  // namespace molvane_bench
