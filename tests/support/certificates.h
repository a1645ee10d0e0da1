// MakeCertificates — a test certificate authority and, for each host name, a server
// certificate it signed (P-256 keys, valid for two days), made with the openssl tool in `dir`.
// A failing openssl command is a test failure.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ServerCert {
  std::string cert;        // the certificate alone
  std::string key;         // its private key alone
  std::string certAndKey;  // both in one PEM file, as the collector's -cert takes them
};

struct Certificates {
  std::string caFile;
  std::map<std::string, ServerCert> servers;  // by host name
};

Certificates MakeCertificates(const std::string& dir, const std::vector<std::string>& hostNames);

}  // namespace test_support
