/*
 * Runs the command-line tool as a child process against a private install directory and TTY
 * directory, then checks its exit status, stdout, stderr and the files it leaves behind. The
 * fixture gives each test a fresh PrivateHome, so the tool sees only what the test wrote into the
 * mapping table, the log folder or the certificate folder. The tests pin an exit-status scheme: 0
 * for success, 2 for malformed input or an unreadable table, and 3 for changes that clash with
 * existing rows or files. Most refused runs are also checked to have changed nothing on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <map>
#include <regex>

#include "AppTestEnv.h"
#include "CtlRunner.h"

using namespace corvane::test;
using testsupport::readFile;
using testsupport::writeFile;
using Json = nlohmann::json;

namespace {

std::string line(const char* name, const char* ip, int port, int ssl) {
    return std::string(name) + "\t" + ip + "\t" + std::to_string(port) + "\t" + std::to_string(ssl) + "\n";
}

class Corvanectl : public ::testing::Test {
protected:
    // Reads the mapping table afresh on each call, so a comparison after a refused command sees
    // what is really on disk.
    std::string config() const { return readFile(env.configPath()); }
    // Path of a file in the install directory's certificate folder, where trusted certificates and
    // their hash links land.
    std::string trusted(const std::string& name) const { return env.home / ("certificate/" + name); }

    // Made per test; its constructor points CORVANE_HOME and CORVANE_DEV_DIR at new temporary
    // directories, and the child process inherits them.
    PrivateHome env;
};

TEST_F(Corvanectl, AddListSetRemove) {
    // With --count 2 and --port 4001 the tool picks two TTY names and gives them consecutive ports
    // 4001 and 4002; --no-restart leaves the daemon alone.
    Json added = Json::parse(
        ok({"add", "10.0.0.5", "--port", "4001", "--count", "2", "--ssl", "1", "--no-restart", "--json"}).out);
    ASSERT_EQ(added.size(), 2u);
    const std::string first = added[0]["tty"], second = added[1]["tty"];
    // The names are compared as strings, so the second row's name must sort after the first,
    // matching the order the rows are written in after the header.
    EXPECT_LT(first, second);
    EXPECT_EQ(added[1]["port"], 4002);
    EXPECT_EQ(config(), std::string(kHeader) + line(first.c_str(), "10.0.0.5", 4001, 1) +
                            line(second.c_str(), "10.0.0.5", 4002, 1));

    Json listed = Json::parse(ok({"list", "--json"}).out);
    // Only the field's type is checked, since whether the daemon runs depends on the host.
    EXPECT_EQ(listed["daemon"]["running"].is_boolean(), true);
    ASSERT_EQ(listed["mappings"].size(), 2u);
    EXPECT_EQ(listed["mappings"][0]["tty"], first);
    EXPECT_EQ(listed["mappings"][0]["ssl_text"], "Encrypted");
    const std::string table = ok({"list"}).out;
    // The two trailing dashes in the text table are the empty state and time columns, as no state
    // log exists yet.
    EXPECT_TRUE(std::regex_search(table, std::regex(first + " +10\\.0\\.0\\.5 +4001 +Encrypted +- +-\n")))
        << table;

    ok({"set", second, "--address", "10.0.0.6", "--port", "960", "--ssl", "2", "--no-restart"});
    ok({"remove", first, "--no-restart"});
    // After the set and the remove only the second row is left, carrying its new address, port and
    // mode.
    EXPECT_EQ(config(), std::string(kHeader) + line(second.c_str(), "10.0.0.6", 960, 2));
}

TEST_F(Corvanectl, ClashingChangesAreRefusedNamingTheRowsAndWriteNothing) {
    ASSERT_TRUE(writeFile(env.configPath(), std::string(kHeader) + line("ttys950", "10.0.0.5", 950, 0) +
                                                line("ttys951", "10.0.0.5", 951, 0)));
    const std::string before = config();
    // An entry in the TTY directory that the table does not list stands for a device name in use
    // elsewhere, so adding that name must be refused.
    ASSERT_TRUE(writeFile(env.dev / "ttys952", ""));  // held by another program
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case clashes with the two rows written above. The first message is given in full to pin
    // the wording, including the offending rows and the closing "Nothing written.", while the
    // others are matched on a part.
    const Case cases[] = {
        {{"add", "10.0.0.5", "--port", "951", "--name", "ttys953"},
         "corvanectl: The IP \"10.0.0.5\" with port \"951\" is duplicated. Please check again. "
         "Offending rows: ttys951 10.0.0.5 951, ttys953 10.0.0.5 951. Nothing written.\n"},
        {{"add", "10.0.0.9", "--name", "ttys950"}, "The TTY name \"ttys950\" is duplicated."},
        {{"set", "ttys951", "--name", "ttys950"}, "The TTY name \"ttys950\" is duplicated."},
        {{"set", "ttys951", "--port", "950"}, "with port \"950\" is duplicated"},
        {{"add", "10.0.0.9", "--name", "ttys952"},
         "The TTY name \"ttys952\" already exists in \"/dev\" but not in \"tolvattyd.cf\". Please check again"},
    };
    for (const auto& c : cases) {
        CtlResult r = corvanectl(c.args);
        // Status 3 marks a clash, as distinct from the 2 used for malformed input. The error must
        // fit on one line, and the table must stay byte for byte as before.
        EXPECT_EQ(r.status, 3) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(config(), before);
    }
}

TEST_F(Corvanectl, BadInputExitsWithTwoAndWritesNothing) {
    const std::string certDir = env.home / "certificate";
    ASSERT_TRUE(writeFile(env.dev / "plain.pem", "not a certificate\n"));
    ASSERT_TRUE(writeFile(env.dev / "cert.txt", "x"));
    // Each case is malformed on its own: unknown or missing commands, bad addresses, ports outside
    // 0 to 65535, an SSL mode above 2, a count of zero, a count that runs past port 65535, unknown
    // options, set without a change, extra arguments, and certificate paths that are missing, not
    // certificates or outside the certificate folder.
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        {},
        {"cert", "bogus"},
        {"add"},
        {"add", "10.0.5"},
        {"add", "256.1.1.1"},
        {"add", "10.0.0.5", "--port", "65536"},
        {"add", "10.0.0.5", "--port", "-1"},
        {"add", "10.0.0.5", "--port"},
        {"add", "10.0.0.5", "--ssl", "3"},
        {"add", "10.0.0.5", "--name", "ttys12"},
        {"add", "10.0.0.5", "--count", "0"},
        {"add", "10.0.0.5", "--port", "65535", "--count", "2"},
        {"add", "10.0.0.5", "--colour", "red"},
        {"set", "ttys001", "--port", "1"},
        {"set", "ttys001"},
        {"remove", "ttysabc"},
        {"list", "extra"},
        {"cert", "export", env.dev / "missing"},
        {"cert", "trust", "add", env.dev / "plain.pem"},
        {"cert", "trust", "add", env.dev / "cert.txt"},
        {"cert", "trust", "add", env.dev / "absent.pem"},
        {"cert", "trust", "remove", "absent.pem"},
        {"cert", "trust", "remove", "../tolvattyd.cf"},
    };
    for (const auto& args : cases) {
        CtlResult r = corvanectl(args);
        const std::string what = args.empty() ? "(none)" : args[0] + " " + args.back();
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        // rfind with position 0 only tests whether stderr starts with the tool's name prefix.
        EXPECT_EQ(r.err.rfind("corvanectl: ", 0), 0u) << what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
        // A refused command creates nothing: neither the mapping table nor the certificate folder
        // appears, so the checks must run before any directory is made.
        EXPECT_FALSE(testsupport::fileExists(env.configPath())) << what;
        EXPECT_FALSE(testsupport::fileExists(certDir)) << what;
    }

    // An unreadable mapping table is never written over.
    const std::string binary = line("ttys001", "10.0.0.1", 950, 0) + std::string("\xff\xfe\0", 3);
    // A valid first row followed by non-text bytes makes the whole file unreadable. Reading and
    // writing commands alike must then stop with status 2 and leave those bytes in place.
    ASSERT_TRUE(writeFile(env.configPath(), binary));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                                 std::vector<std::string>{"add", "10.0.0.5", "--no-restart"},
                                                 std::vector<std::string>{"remove", "ttys001"}}) {
        CtlResult r = corvanectl(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("cannot read the mapping table"), std::string::npos) << r.err;
        EXPECT_EQ(config(), binary);
    }
}

TEST_F(Corvanectl, EveryCommandHasHelp) {
    // Top-level help lists the deepest subcommands too, such as the usage of trust add.
    EXPECT_NE(ok({"--help"}).out.find("cert trust add FILE..."), std::string::npos);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"add"}, {"remove"}, {"set"}, {"start"}, {"stop"}, {"cert", "show"},
             {"cert", "regenerate"}, {"cert", "export"}, {"cert", "trust", "list"},
             {"cert", "trust", "add"}, {"cert", "trust", "remove"}}) {
        auto withHelp = args;
        withHelp.push_back("--help");
        // Each subcommand's help must begin with its own usage line; position 0 in rfind checks
        // only the start of stdout.
        EXPECT_EQ(ok(withHelp).out.rfind("usage: corvanectl " + args[0], 0), 0u) << args[0];
    }
}

TEST_F(Corvanectl, ListShowsEachPortsStateFromTheNewestStateLog) {
    ASSERT_TRUE(writeFile(env.configPath(), std::string(kHeader) + line("ttys950", "10.0.0.5", 950, 0) +
                                                line("ttys951", "10.0.0.5", 951, 2) +
                                                line("ttys952", "10.0.0.5", 952, 0)));
    ASSERT_EQ(::mkdir((env.home / "log").c_str(), 0755), 0);
    const std::string dev = env.dev.path();
    // A state log made of bare per-device lines; devices are named by their full path under the
    // TTY directory.
    ASSERT_TRUE(writeFile(env.home / "log/state_1.log", dev + "/ttys950 state=2 o1=0 o2=0 tcp=950 ts=0 "
                                                              "tout=0003 time=3 tk=0/0 sk=0/0\n"));
    // The newer log opens with summary lines before the per-device lines, which the reader must
    // skip.
    ASSERT_TRUE(writeFile(env.home / "log/state_2.log",
                          "12-16-2026 08:00:00  Total_ttys=2  Err1_count=0 Err2_count=0\nTask state = 80\n"
                          "Last rw for 5 seconds\n" +
                              dev + "/ttys950 state=9 o1=0 o2=0 tcp=950 ts=0 tout=0000 time=42 tk=0/3 sk=0/1\n" +
                              dev + "/ttys951 state=8 o1=0 o2=0 tcp=951 ts=0 tout=0000 time=7 tk=0/0 sk=0/0\n"));
    // Both timestamps of state_1.log are set to an old time, so state_2.log is the newest whatever
    // order they were written in. Only state_2.log is used, so ttys950 shows code 9 and 42 s, not
    // code 2 and 3 s.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (env.home / "log/state_1.log").c_str(), old, 0), 0);

    const std::string table = ok({"list"}).out;
    // Code 9 reads as connected and 8 as terminal unavailable; ttys952 has no line in the log, so
    // both its columns show a dash and its JSON state is null.
    EXPECT_TRUE(std::regex_search(table, std::regex("ttys950 .* connected +42 s\n"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("ttys951 .* terminal unavailable +7 s\n"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("ttys952 .* - +-\n"))) << table;
    Json listed = Json::parse(ok({"list", "--json"}).out);
    EXPECT_EQ(listed["state_log"], env.home / "log/state_2.log");
    EXPECT_EQ(listed["mappings"][0]["state"]["code"], 9);
    EXPECT_EQ(listed["mappings"][0]["state"]["text"], "connected");
    EXPECT_EQ(listed["mappings"][0]["state"]["seconds"], 42);
    EXPECT_TRUE(listed["mappings"][2]["state"].is_null());
}

TEST_F(Corvanectl, LocalCertificateShowRegenerateExport) {
    // On a fresh home, showing the local certificate leaves a self-signed one (issuer equals
    // subject) in local_cert that openssl can read.
    Json shown = Json::parse(ok({"cert", "show", "--json"}).out);
    const std::string cert = env.home / "local_cert/local_cert.pem";
    const std::string key = env.home / "local_cert/local_key.pem";
    EXPECT_TRUE(std::regex_match(shown["subject"].get<std::string>(),
                                 std::regex("C=CA, O=TOLVA, CN=Corvane[0-9]+")));
    EXPECT_EQ(shown["issuer"], shown["subject"]);
    EXPECT_EQ(shown["valid"], true);
    const std::string subject = openssl({"x509", "-in", cert, "-noout", "-subject"});
    EXPECT_NE(subject.find(shown["subject_cn"].get<std::string>()), std::string::npos) << subject;
    EXPECT_NE(ok({"cert", "show"}).out.find("Valid       yes"), std::string::npos);

    // The fingerprint is taken before regenerating, and it must change. The new key must have mode
    // 0600, and its RSA modulus must match the certificate's, so the pair belongs together.
    const std::string fingerprint = openssl({"x509", "-in", cert, "-noout", "-fingerprint"});
    Json regenerated = Json::parse(ok({"cert", "regenerate", "--json"}).out);
    EXPECT_EQ(regenerated["valid"], true);
    EXPECT_NE(openssl({"x509", "-in", cert, "-noout", "-fingerprint"}), fingerprint);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(openssl({"x509", "-in", cert, "-noout", "-modulus"}),
              openssl({"rsa", "-in", key, "-noout", "-modulus"}));

    // Export copies local_cert.pem into the given directory. An existing file there is kept, with
    // status 3, unless --force is given.
    testsupport::TempDir out;
    ok({"cert", "export", out.path()});
    EXPECT_EQ(readFile(out / "local_cert.pem"), readFile(cert));
    ASSERT_TRUE(writeFile(out / "local_cert.pem", "old"));
    CtlResult again = corvanectl({"cert", "export", out.path()});
    EXPECT_EQ(again.status, 3) << again.err;
    EXPECT_EQ(readFile(out / "local_cert.pem"), "old");
    ok({"cert", "export", out.path(), "--force"});
    EXPECT_EQ(readFile(out / "local_cert.pem"), readFile(cert));
}

TEST_F(Corvanectl, TrustAddListRemove) {
    const std::string d = env.dev.path() + "/";
    // Makes a self-signed CA, device.pem, and a leaf.pem it signed, both in the TTY directory.
    makeCaAndLeaf(env.dev.path(), "device.pem", "/O=Test/CN=Device CA");
    // subject_hash prints eight hex digits and a newline; substr keeps the digits, which name the
    // hash links that let openssl -CApath find the CA.
    const std::string hash = openssl({"x509", "-in", d + "device.pem", "-noout", "-subject_hash"}).substr(0, 8);

    // A certificate that needs another issuer is refused before anything is copied.
    CtlResult refused = corvanectl({"cert", "trust", "add", d + "device.pem", d + "leaf.pem", "--no-restart"});
    // leaf.pem is not self-signed, so the batch is refused with 2, and device.pem is not copied
    // either: all files are checked before any copy.
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("The file \"leaf.pem\" is an invalid certificate"), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(trusted("device.pem")));

    ok({"cert", "trust", "add", d + "device.pem", "--no-restart"});
    EXPECT_EQ(readFile(trusted("device.pem")), readFile(d + "device.pem"));
    // Verifying with -CApath over the certificate folder passes only if the tool made the hash
    // link for the CA.
    EXPECT_NE(openssl({"verify", "-CApath", env.home / "certificate", d + "leaf.pem"}).find(": OK"),
              std::string::npos);
    Json listed = Json::parse(ok({"cert", "trust", "list", "--json"}).out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["file"], "device.pem");
    EXPECT_EQ(listed[0]["subject_cn"], "Device CA");
    EXPECT_EQ(listed[0]["valid"], true);
    EXPECT_TRUE(std::regex_search(ok({"cert", "trust", "list"}).out,
                                  std::regex("device\\.pem +Device CA +Device CA +20[0-9-]+ [0-9:]+ .* yes\n")));

    // Adding the same file again is a clash (3) and makes no second link; with --force it is
    // copied again and a link with suffix .1 appears next to .0.
    CtlResult exists = corvanectl({"cert", "trust", "add", d + "device.pem", "--no-restart"});
    EXPECT_EQ(exists.status, 3) << exists.err;
    EXPECT_FALSE(testsupport::fileExists(trusted(hash + ".1")));
    ok({"cert", "trust", "add", d + "device.pem", "--force", "--no-restart"});
    EXPECT_TRUE(testsupport::fileExists(trusted(hash + ".1")));

    // Removing by file name also deletes every hash link that now points nowhere, so verifying the
    // leaf fails with status 2.
    ok({"cert", "trust", "remove", "device.pem", "--no-restart"});
    EXPECT_FALSE(testsupport::fileExists(trusted("device.pem")));
    EXPECT_FALSE(testsupport::fileExists(trusted(hash + ".0")));  // dangling links cleared
    EXPECT_FALSE(testsupport::fileExists(trusted(hash + ".1")));
    openssl({"verify", "-CApath", env.home / "certificate", d + "leaf.pem"}, 2);
    EXPECT_EQ(Json::parse(ok({"cert", "trust", "list", "--json"}).out).size(), 0u);
}

TEST_F(Corvanectl, VersionAndHelpOfCommandGroups) {
    // --version prints the tool's name and a three-part numeric version.
    EXPECT_TRUE(std::regex_match(ok({"--version"}).out, std::regex("corvanectl [0-9]+\\.[0-9]+\\.[0-9]+\n")));
    const std::string cert = ok({"cert", "--help"}).out;
    EXPECT_NE(cert.find("usage: corvanectl cert show"), std::string::npos) << cert;
    EXPECT_NE(cert.find("usage: corvanectl cert trust remove"), std::string::npos) << cert;
    const std::string trust = ok({"cert", "trust", "-h"}).out;
    EXPECT_NE(trust.find("usage: corvanectl cert trust add"), std::string::npos) << trust;
    // The trust group's help lists only trust subcommands, not its parent's.
    EXPECT_EQ(trust.find("cert show"), std::string::npos) << trust;
    // --help wins over anything else on the line.
    EXPECT_EQ(ok({"add", "not-an-address", "--colour", "--help"}).out.rfind("usage: corvanectl add", 0), 0u);
    // A bare group name is an error with status 2 that names its subcommands.
    CtlResult r = corvanectl({"cert"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'cert' needs a subcommand: cert show"), std::string::npos) << r.err;
}

TEST_F(Corvanectl, ListShowsWhatTheDaemonServesAndNeverWrites) {
    const std::string file = std::string(kHeader) +
                             "ttys001 127.0.0.1 950\n"         // no SSL field: only corvanectl reads it
                             "ttys002 localhost 951 0\n"       // a host name: only ulbard reads it
                             "ttys003 127.0.0.1 952 7\n"       // an unknown mode: ulbard runs unverified TLS
                             "ttys004 127.0.0.1 9 1\n"         // ulbard connects to 958
                             "garbage line\n";
    ASSERT_TRUE(writeFile(env.configPath(), file));
    // Both list forms run before the file is compared, since listing must not rewrite even a table
    // with short rows or garbage.
    const CtlResult text = ok({"list"});
    Json listed = Json::parse(ok({"list", "--json"}).out);
    EXPECT_EQ(config(), file);

    std::map<std::string, std::string> readBy;
    // read_by tells which program accepts each row; the garbage line yields no row.
    for (const auto& row : listed["mappings"]) readBy[row["tty"]] = row["read_by"];
    EXPECT_EQ(readBy, (std::map<std::string, std::string>{
                          {"ttys001", "corvanectl"}, {"ttys002", "ulbard"}, {"ttys003", "ulbard"}, {"ttys004", "both"}}));
    for (const auto& row : listed["mappings"])
        if (row["tty"] == "ttys004") {
            // ttys004's port 9 is shown as the data port the daemon connects to, 958, by the same
            // rule that turns 3 into 952 below.
            EXPECT_EQ(row["port"], 958);
        }
    const std::string problems = listed["problems"].dump();
    EXPECT_NE(problems.find("line 4: ttys003 has SSL mode 7"), std::string::npos) << problems;
    EXPECT_NE(problems.find("line 6: not served by ulbard (not a mapping line), nor read by corvanectl"),
              std::string::npos) << problems;
    // Text mode still exits 0, but it warns on stderr.
    EXPECT_NE(text.err.find("corvanectl: warning: line 6:"), std::string::npos) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("ttys002 +localhost +951 .* served by ulbard only\n")))
        << text.out;
}

TEST_F(Corvanectl, AChangeThatWouldDropLinesNeedsForce) {
    const std::string file = std::string(kHeader) + "ttys002 localhost 951 0\n" + line("ttys005", "10.0.0.5", 950, 0);
    ASSERT_TRUE(writeFile(env.configPath(), file));
    // The host-name row cannot be written back, so any rewrite would drop it. Both add and remove
    // refuse with 3, quote the line with its number and path, and suggest --force.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "10.0.0.6", "--no-restart"},
                                                 std::vector<std::string>{"remove", "ttys005", "--no-restart"}}) {
        CtlResult r = corvanectl(args);
        EXPECT_EQ(r.status, 3) << args[0] << r.err;
        EXPECT_NE(r.err.find("line 2 of " + env.configPath() + " would be dropped: ttys002 localhost 951 0\n"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("use --force"), std::string::npos) << r.err;
        EXPECT_EQ(config(), file);
    }
    // With --force the remove goes through, and since ttys005 was the only row that could be
    // written, only the header is left.
    ok({"remove", "ttys005", "--no-restart", "--force"});
    EXPECT_EQ(config(), kHeader);
}

TEST_F(Corvanectl, ValuesTheDaemonDropsOrChangesAreRefusedWithTheReason) {
    // Adds one row at port 950 to give set a target; before is taken after it.
    const std::string name = Json::parse(ok({"add", "10.0.0.5", "--port", "950", "--no-restart", "--json"}).out)[0]["tty"];
    const std::string before = config();
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"add", "10.0.0.5", "--port", "0"}, "data port 0: ulbard serves data ports 1 to 9999 only"},
        {{"add", "10.0.0.5", "--port", "10000"}, "data port 10000"},
        {{"add", "10.0.0.5", "--port", "9999", "--count", "2"}, "data port 10000"},
        {{"add", "0.0.0.0"}, "address 0.0.0.0"},
        {{"add", "255.255.255.255"}, "address 255.255.255.255"},
        {{"add", "224.0.0.251"}, "address 224.0.0.251: a multicast address"},
        {{"set", name, "--port", "65535"}, "data port 65535"},
        {{"set", name, "--address", "239.1.2.3"}, "address 239.1.2.3: a multicast address"},
    };
    for (const Case& c : cases) {
        CtlResult r = corvanectl(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("refused: ") + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(config(), before) << c.args.back();
    }
    // Ports 1-16 are the device's serial port numbers to ulbard: said, not refused.
    CtlResult r = corvanectl({"add", "10.0.0.7", "--port", "3", "--no-restart"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("connects to data port 952"), std::string::npos) << r.err;
}

TEST_F(Corvanectl, ATableThatIsNoRegularFileIsRefusedWithoutHanging) {
    const std::string fifo = env.dev / "fifo";
    // The table path is a symlink to a FIFO, and opening that for reading would block until a
    // writer appears. The tool must check the file type and fail with 2 instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), env.configPath().c_str()), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                                 std::vector<std::string>{"add", "10.0.0.5", "--no-restart"}}) {
        CtlResult r = corvanectl(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
}

TEST_F(Corvanectl, AddMakesAMissingInstallDirectory) {
    // A home two levels below the private one that does not exist yet; PrivateHome's destructor
    // unsets the variable afterwards.
    const std::string home = env.home / "new/Corvane";
    ::setenv("CORVANE_HOME", home.c_str(), 1);
    ok({"add", "10.0.0.5", "--no-restart"});
    // The new row gets the default port 950 and mode 0.
    EXPECT_NE(readFile(home + "/tolvattyd.cf").find("10.0.0.5\t950\t0"), std::string::npos);
}

}  // namespace
