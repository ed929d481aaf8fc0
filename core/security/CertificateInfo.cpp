/*
 * Builds the summary of a certificate file. The certificate is read once, its subject and issuer
 * become comma-separated name text, its validity times are formatted, and it is checked against
 * itself. initWithFileName then picks the C, O and CN values out of both names with
 * extractEntityString.
 */
#include "security/CertificateInfo.h"

#include <openssl/x509.h>

#include "AppLog.h"
#include "FileUtil.h"
#include "security/Secure.h"

namespace corvane {

CertificateInfo initWithFileName(const std::string& fileName, const std::string& subjectName,
                                 const std::string& issuerName, const std::string& notBefore,
                                 const std::string& notAfter, bool validStatus) {
    CertificateInfo info;
    info.fileName = fileName;
    info.subjectName = subjectName;
    // For "C=CA, O=TOLVA, CN=Corvane7" this gives "CA", "TOLVA" and "Corvane7"; a component absent
    // from the name stays nullopt.
    info.subjectCountry = extractEntityString(subjectName, "C");
    info.subjectOrganization = extractEntityString(subjectName, "O");
    info.subjectCommonName = extractEntityString(subjectName, "CN");
    info.issuerName = issuerName;
    info.issuerCountry = extractEntityString(issuerName, "C");
    info.issuerOrganization = extractEntityString(issuerName, "O");
    info.issuerCommonName = extractEntityString(issuerName, "CN");
    info.notBefore = notBefore;
    info.notAfter = notAfter;
    info.validStatus = validStatus;
    return info;
}

std::optional<std::string> extractEntityString(const std::string& name, const std::string& component) {
    const std::string prefix = component + "=";
    size_t start = 0;
    // start jumps two past each ", " separator, so after the last part it passes the end and the
    // loop stops; an empty name is tested once as a single empty part.
    while (start <= name.size()) {
        size_t end = name.find(", ", start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        // The prefix includes "=", so asking for "C" does not match a "CN=" part.
        if (part.compare(0, prefix.size(), prefix) == 0) {
            const std::string rest = part.substr(prefix.size());
            // The value stops at a further "=": "CN=a=b" gives "a".
            return rest.substr(0, rest.find('='));
        }
        start = end + 2;
    }
    return std::nullopt;
}

std::string formatCertificateTime(const ASN1_TIME* time) {
    if (time == nullptr) return "";
    const std::string data(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                           static_cast<size_t>(ASN1_STRING_length(time)));
    const int type = ASN1_STRING_type(time);
    // UTCTime is YYMMDDHHMMSSZ (13 characters) and GeneralizedTime is YYYYMMDDHHMMSSZ (15), i.e.
    // the year digits plus 11. Fractions or offsets change the length and leave the text raw.
    const size_t yearDigits = type == V_ASN1_UTCTIME ? 2 : type == V_ASN1_GENERALIZEDTIME ? 4 : 0;
    // A time of neither form is shown as stored rather than as a blank.
    if (yearDigits == 0 || data.size() != yearDigits + 11 || data.back() != 'Z') return data;
    // Only digits may come before the final Z, so stoi below never meets a non-digit.
    for (size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] < '0' || data[i] > '9') return data;
    std::string year = data.substr(0, yearDigits);
    // Two-digit years below 50 are read as 20xx and the rest as 19xx: "491231235959Z" becomes
    // "2049-12-31 23:59:59", and "500101000000Z" becomes "1950-01-01 00:00:00".
    if (yearDigits == 2) year = (std::stoi(year) < 50 ? "20" : "19") + year;
    const std::string d = data.substr(yearDigits);
    return year + "-" + d.substr(0, 2) + "-" + d.substr(2, 2) + " " + d.substr(4, 2) + ":" + d.substr(6, 2) +
           ":" + d.substr(8, 2);
}

std::optional<CertificateInfo> extractCertInfoAtPath(const std::string& path) {
    Certificate cert = readCertificate(path);
    if (!cert) {
        logLine("Error on getting certificate", LogLevel::Error);
        return std::nullopt;
    }
    return initWithFileName(fileNameOf(path), getSubjectString(cert.get()), getIssuerString(cert.get()),
                            formatCertificateTime(X509_get0_notBefore(cert.get())),
                            formatCertificateTime(X509_get0_notAfter(cert.get())),
                            isValidCertificate(cert.get()));
}

}  // namespace corvane
