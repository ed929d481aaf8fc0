// cert show, regenerate, export, trust list|add|remove.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "Cli.h"
#include "FileUtil.h"
#include "PCH.h"
#include "Paths.h"
#include "UiHelpers.h"
#include "security/Secure.h"
#include "security/TrustStore.h"

namespace corvane::cli {
namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts; any stat failure gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json infoJson(const CertificateInfo& info) {
    // Missing common names become JSON null, while the trust-list table shows them as empty cells
    // instead.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return {{"file", info.fileName},
            {"subject", info.subjectName},
            {"subject_cn", opt(info.subjectCommonName)},
            {"issuer", info.issuerName},
            {"issuer_cn", opt(info.issuerCommonName)},
            {"not_before", info.notBefore},
            {"not_after", info.notAfter},
            {"valid", info.validStatus}};
}

// Reads the certificate at localCertPath. JSON output uses a two-space indent; otherwise a
// two-column table is printed, with Valid shown as yes or no.
int showIdentity(bool json) {
    auto info = extractCertInfoAtPath(localCertPath());
    if (!info) return fail(kFailed, "cannot read the local certificate " + localCertPath() + ": " + lastLoggedError());
    if (json) {
        std::cout << infoJson(*info).dump(2) << "\n";
        return kOk;
    }
    printTable({"FIELD", "VALUE"}, {{"Subject", info->subjectName},
                                    {"Issuer", info->issuerName},
                                    {"Not before", info->notBefore},
                                    {"Not after", info->notAfter},
                                    {"Valid", info->validStatus ? "yes" : "no"},
                                    {"File", localCertPath()}});
    return kOk;
}

int runShow(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "cert show takes no arguments");
    // prepareLocalCredentials runs before every read or change of the local key and certificate in
    // this file.
    prepareLocalCredentials();
    return showIdentity(args.has("--json"));
}

int runRegenerate(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "cert regenerate takes no arguments");
    prepareLocalCredentials();
    // The key is made and written first, then read back from localKeyPath and passed to
    // generateCertificate, so the certificate step depends on the key file just written.
    if (generatePrivateKey() != 0) return fail(kFailed, "cannot make a new private key: " + lastLoggedError());
    PrivateKey key = readPrivateKey(localKeyPath());
    if (generateCertificate(key.get()) != 0)
        return fail(kFailed, "cannot make a new certificate: " + lastLoggedError());
    // The result is shown the same way as cert show.
    return showIdentity(args.has("--json"));
}

int runExport(const ParsedArgs& args) {
    if (args.positional.size() != 1) return fail(kBadInput, "cert export needs exactly one DIR");
    const std::string dir = args.positional[0];
    if (!isDirectory(dir)) return fail(kBadInput, "\"" + dir + "\" is not a directory");
    // A slash is added only when DIR lacks one, so "out" and "out/" both give out/local_cert.pem.
    const std::string destination = dir + (dir.back() == '/' ? "" : "/") + "local_cert.pem";
    // Without --force, an existing file is refused before the local credentials are touched.
    if (!args.has("--force") && pathExists(destination))
        return fail(kRefused, "\"" + destination + "\" already exists; use --force to replace it");
    prepareLocalCredentials();
    std::string error;
    // The copy gets mode 0644. ReadFailed names the source, and WriteFailed carries the error text
    // that the copy filled in.
    switch (copyFileAtomically(localCertPath(), destination, 1 << 20, 0644, error)) {
        case CopyResult::ReadFailed: return fail(kFailed, "cannot read the local certificate " + localCertPath());
        case CopyResult::WriteFailed: return fail(kFailed, "Export local certificate failed: " + error);
        case CopyResult::Ok: break;
    }
    std::cout << "Export local certificate success.\n";
    return kOk;
}

int runTrustList(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "cert trust list takes no arguments");
    // The list comes from refreshTrustStore, the same call that runs after every trust change.
    std::vector<CertificateInfo> list = refreshTrustStore();
    // Sorted by file name so that both output forms list in a fixed order.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.fileName < b.fileName; });
    if (args.has("--json")) {
        Json out = Json::array();
        for (const auto& info : list) out.push_back(infoJson(info));
        std::cout << out.dump(2) << "\n";
        return kOk;
    }
    std::vector<std::vector<std::string>> cells;
    for (const auto& info : list)
        cells.push_back({info.fileName, info.subjectCommonName.value_or(""), info.issuerCommonName.value_or(""),
                         info.notBefore, info.notAfter, info.validStatus ? "yes" : "no"});
    printTable({"FILE", "SUBJECT", "ISSUER", "ISSUED", "EXPIRES", "VALID"}, cells);
    return kOk;
}

// Restarts the daemon after a change of the trust directory, unless asked not to.
int restartAfterTrustChange(const ParsedArgs& args, int status) {
    // A failed restart replaces the incoming status with kFailed. Otherwise the incoming status is
    // kept, which may already be a failure from a copy or removal. --no-restart skips both the
    // restart and its check.
    refreshTrustStore();
    if (!args.has("--no-restart") && !restartUlbard())
        return fail(kFailed, "trust store changed, but ulbard could not be started: " + lastLoggedError());
    return status;
}

int runTrustAdd(const ParsedArgs& args) {
    if (args.positional.empty()) return fail(kBadInput, "cert trust add needs at least one FILE");
    // Every file is checked before any is copied, so bad input writes nothing.
    std::set<std::string> names;
    for (const auto& path : args.positional) {
        const std::string name = fileNameOf(path);
        if (!isPemFileName(name)) return fail(kBadInput, "\"" + path + "\" is not a .pem file; nothing written");
        // Names are compared after fileNameOf, so a/x.pem and b/x.pem count as given twice.
        if (!names.insert(name).second) return fail(kBadInput, "\"" + name + "\" is given twice; nothing written");
        // --force is passed into the check, and any result other than Ok ends the command with
        // nothing written.
        switch (checkTrustCandidate(path, args.has("--force"))) {
            case TrustCheck::Unreadable:
                return fail(kBadInput, "cannot read a certificate from \"" + path + "\"; nothing written");
            case TrustCheck::Invalid:
                return fail(kBadInput, "The file \"" + name + "\" is an invalid certificate; nothing written");
            case TrustCheck::Exists:
                // This is refused rather than treated as bad input, matching an existing export
                // target without --force.
                return fail(kRefused, "\"" + name + "\" is already trusted; use --force to replace it; nothing written");
            case TrustCheck::Ok: break;
        }
    }
    prepareLocalCredentials();
    int status = kOk;
    // The copy loop does not stop at a failure: each one is reported through fail, status takes
    // fail's result, and the restart still follows.
    for (const auto& path : args.positional) {
        switch (addTrustedCertificate(path, true)) {
            case TrustAddResult::Added: std::cout << "trusted " << fileNameOf(path) << "\n"; break;
            case TrustAddResult::RehashFailed:
                status = fail(kFailed, std::string("\"").append(fileNameOf(path)).append("\" copied but not linked: ")
                                           .append(lastLoggedError()));
                break;
            // Any result other than Added or RehashFailed is treated as a failed copy.
            default: status = fail(kFailed, "cannot copy \"" + path + "\": " + lastLoggedError()); break;
        }
    }
    return restartAfterTrustChange(args, status);
}

int runTrustRemove(const ParsedArgs& args) {
    if (args.positional.empty()) return fail(kBadInput, "cert trust remove needs at least one NAME");
    // Every name is checked before the first removal, so one unknown name means nothing is
    // removed.
    for (const auto& name : args.positional) {
        if (!isTrustedCertificateName(name))
            return fail(kBadInput, "no trusted certificate named \"" + name + "\"; nothing removed");
    }
    int status = kOk;
    // Removal goes on past a failure, with status taking fail's result, and the restart still
    // follows.
    for (const auto& name : args.positional) {
        if (removeTrustedCertificate(name))
            std::cout << "removed " << name << "\n";
        else
            status = fail(kFailed, "cannot remove \"" + name + "\": " + lastLoggedError());
    }
    return restartAfterTrustChange(args, status);
}

}  // namespace

const std::vector<Command>& certCommands() {
    // The list is built once, on the first call, and returned by reference.
    static const std::vector<Command> commands{
        {"cert show",
         "usage: corvanectl cert show [--json]\n"
         "Shows the local certificate (made first if missing): subject, issuer,\n"
         "validity and whether it verifies.\n",
         {kJson}, runShow},
        {"cert regenerate",
         "usage: corvanectl cert regenerate [--json]\n"
         "Makes a new local key and certificate. Devices that check the client\n"
         "certificate need the new one; ulbard uses it from its next start.\n",
         {kJson}, runRegenerate},
        {"cert export",
         "usage: corvanectl cert export DIR [--force]\n"
         "Copies the local certificate to DIR/local_cert.pem.\n",
         {kForce}, runExport},
        {"cert trust list",
         "usage: corvanectl cert trust list [--json]\n"
         "The trusted device certificates.\n",
         {kJson}, runTrustList},
        {"cert trust add",
         "usage: corvanectl cert trust add FILE... [--force] [--no-restart]\n"
         "Trusts the device certificates in the given .pem files, then restarts ulbard.\n",
         {kForce, kNoRestart}, runTrustAdd},
        {"cert trust remove",
         "usage: corvanectl cert trust remove NAME... [--no-restart]\n"
         "Stops trusting the named certificate files, then restarts ulbard.\n",
         {kNoRestart}, runTrustRemove},
    };
    return commands;
}

}  // namespace corvane::cli
