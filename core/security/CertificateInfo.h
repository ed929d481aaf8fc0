// The summary of one certificate file: names, validity times, whether it
// verifies.
#pragma once

#include <openssl/asn1.h>

#include <optional>
#include <string>

namespace corvane {

struct CertificateInfo {
    std::string fileName;
    std::string subjectName;
    std::optional<std::string> subjectCountry;
    std::optional<std::string> subjectOrganization;
    std::optional<std::string> subjectCommonName;
    std::string issuerName;
    std::optional<std::string> issuerCountry;
    std::optional<std::string> issuerOrganization;
    std::optional<std::string> issuerCommonName;
    std::string notBefore;  // "yyyy-MM-dd HH:mm:ss"
    std::string notAfter;
    bool validStatus = false;
};

// Fills the record and derives the C, O and CN fields from the two names.
CertificateInfo initWithFileName(const std::string& fileName, const std::string& subjectName,
                                 const std::string& issuerName, const std::string& notBefore,
                                 const std::string& notAfter, bool validStatus);

// The value of the first "component=" entry of a name text ("C=CA, CN=x"),
// up to the next "=" or the end.
std::optional<std::string> extractEntityString(const std::string& name, const std::string& component);

// UTCTime or GeneralizedTime as "yyyy-MM-dd HH:mm:ss", digits as stored;
// any other form as its raw text, no time as "".
std::string formatCertificateTime(const ASN1_TIME* time);

std::optional<CertificateInfo> extractCertInfoAtPath(const std::string& path);

}  // namespace corvane
