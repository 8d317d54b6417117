// No password leaks: not the password arguments, not a stored value, not the
// password written in a URL. Each appears in no failure text, on neither
// output of the molvane program, and in no file under the machine state or
// the working folders, the secret store included (it holds them encrypted).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include <molvane/molvane.h>

#include "conveyor.h"
#include "http_servers.h"
#include "loopback.h"
#include "support.h"

extern char** environ;

using namespace http_test;
using namespace reliability;

namespace {

// Distinct values, each easy to find in any encoding.
const std::vector<std::string> kSecrets = {
    "Arg-Http-Pw-7Qx91",   "Arg-Ftp-Pw-3Lk20",  "Url-Info-Pw-8Zt55", "Stored-Pw-1Hb73",
    "Cli-Stdin-Pw-5Rw18",  "Cli-Arg-Pw-9Mn42",  "Cli-Url-Pw-2Yv66",  "Put-Pw-4Gd37",
};

std::string Utf16(const std::string& s)
{
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

// The secrets found in `text` (as UTF-8 or UTF-16LE).
std::vector<std::string> Leaks(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& s : kSecrets)
        if (text.find(s) != std::string::npos || text.find(Utf16(s)) != std::string::npos) found.push_back(s);
    return found;
}

struct Output {
    int status = -1;
    std::string out, err;
};

// Runs molvane with the given arguments and standard input.
Output RunMolvane(const std::vector<std::string>& args, const std::string& input, const TempDir& dir)
{
    const std::string in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
    WriteAll(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = BinaryDir() + "/bin/molvane";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Output o;
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &o.status, 0);
    posix_spawn_file_actions_destroy(&fa);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return o;
}

TEST(Secrets, NoPasswordInAnyTextOutputOrFile)
{
    FreshPlatformRoot root;
    TempDir dir;
    molvane_test::Apache apache;
    ASSERT_TRUE(apache.Start());
    molvane_test::UnsetProxies();
    const std::string http = "http://127.0.0.1:" + std::to_string(apache.http());
    const std::string local = dir / "local.bin";
    WriteAll(local, "content");

    std::vector<std::string> texts;
    CConveyorObj* obj = new CConveyorObj();
    obj->AddRef();
    int result = 0;
    {
        // A wrong password against Basic and Digest: the server's 401 comes back.
        for (const char* realm : {"/basic/x", "/digest/x"}) {
            Bstr u(http + realm), l(dir / "dl"), n("alice"), p(kSecrets[0]);
            EXPECT_EQ(obj->DownloadFile(u, l, n, p, &result), S_OK);
            EXPECT_EQ(result, 401);
        }
        Bstr put(http + "/basic/up.bin"), l(local), n("alice"), p(kSecrets[7]);
        EXPECT_EQ(obj->UploadFile(put, l, n, p, &result), S_OK);
    }
    {
        // FTP to an address where nothing listens, and a URL with a password in it.
        Bstr u("ftp://127.0.0.123/file"), l(dir / "f"), n("joe"), p(kSecrets[1]);
        if (const std::string why = molvane_test::Port21Answers("127.0.0.123"); why.empty()) {
            EXPECT_EQ(obj->FTPGetFile(u, l, n, p), E_FAIL);
            texts.push_back(TakeDescription());
        } else {
            std::cout << "[ LEFT OUT ] the FTP call: " << why << std::endl;
        }
        Bstr bad("http://bob:" + kSecrets[2] + "@127.0.0.1:99999/x"), e("");
        EXPECT_EQ(obj->DownloadFile(bad, l, e, e, &result), E_FAIL);
        texts.push_back(TakeDescription());
        Bstr refused("http://bob:" + kSecrets[2] + "@127.0.0.1:1/x");
        EXPECT_EQ(obj->DownloadFile(refused, l, e, e, &result), E_FAIL);
        texts.push_back(TakeDescription());
    }
    {
        // A stored value comes back to its owner only.
        Bstr u("ftp://vault.example/"), n("owner"), p(kSecrets[3]), other("other");
        ASSERT_EQ(obj->StorePassword(u, n, p), S_OK);
        BSTR out = nullptr;
        EXPECT_EQ(obj->RetrievePassword(u, other, &out), E_FAIL);
        texts.push_back(TakeDescription());
        ASSERT_EQ(obj->RetrievePassword(u, n, &out), S_OK);
        EXPECT_EQ(Narrow(out), kSecrets[3]);
        SysFreeString(out);
        // A failed store (empty user) says nothing of the password either.
        Bstr empty("");
        EXPECT_EQ(obj->StorePassword(u, empty, p), E_FAIL);
        texts.push_back(TakeDescription());
    }
    obj->Release();

    // The molvane program: registered in this root, then failing and succeeding calls.
    const std::string module = BinaryDir() + "/lib/Molvane.so";
    std::vector<Output> runs;
    runs.push_back(RunMolvane({"register", module}, "", dir));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err;
    runs.push_back(RunMolvane({"StorePassword", "ftp://cli.example/", "cli", "-"}, kSecrets[4] + "\n", dir));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err;
    runs.push_back(RunMolvane({"--stored-password", "FTPGetFile", "ftp://cli.example/x", dir / "c", "cli"}, "", dir));
    EXPECT_NE(runs.back().status, 0);
    runs.push_back(RunMolvane({"DownloadFile", "http://eve:" + kSecrets[6] + "@127.0.0.1:1/x", dir / "c", "eve",
                               kSecrets[5]}, "", dir));
    EXPECT_EQ(runs.back().status, 7 << 8) << runs.back().err;  // exit status 7: nothing accepted the connection
    runs.push_back(RunMolvane({"DownloadFile", http + "/basic/x", dir / "c", "alice", "-"}, kSecrets[5] + "\n", dir));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err;
    runs.push_back(RunMolvane({"RetrievePassword", "ftp://cli.example/", "nobody"}, "", dir));
    EXPECT_NE(runs.back().status, 0);

    for (const auto& t : texts) EXPECT_TRUE(Leaks(t).empty()) << "failure text: " << t;
    for (const auto& r : runs) {
        EXPECT_TRUE(Leaks(r.err).empty()) << "molvane stderr: " << r.err;
        EXPECT_TRUE(Leaks(r.out).empty()) << "molvane stdout: " << r.out;
    }
    // Every file of the machine state, the secret store included, and of the
    // working folder; and everything Apache logged.
    std::size_t files = 0;
    for (const std::string& top : {root.dir(), dir.path(), apache.dir()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const auto found = Leaks(ReadAll(entry.path().string()));
            EXPECT_TRUE(found.empty()) << entry.path() << " holds " << found.front();
        }
    }
    EXPECT_GT(files, 3u);
    std::printf("%zu secrets, %zu failure texts, %zu molvane runs, %zu files searched\n", kSecrets.size(),
                texts.size(), runs.size(), files);
}

}  // namespace
