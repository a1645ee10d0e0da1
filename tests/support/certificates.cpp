/*
 * Builds the test certificates by running openssl in a shell: first the authority, then for each
 * host a key and request that the authority signs. Paths go into the commands unquoted, so the
 * folder and host names must hold no spaces or shell characters.
 */
#include "support/certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/files.h"

namespace test_support {

namespace {

// A failure is recorded but does not stop the commands that follow.
void Run(const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << "failed: " << command; }

}  // namespace

Certificates MakeCertificates(const std::string& dir, const std::vector<std::string>& hostNames) {
  Certificates out;
  const std::string log = " 2>>" + dir + "/openssl.log >/dev/null";
  // -nodes leaves the keys unencrypted, so openssl asks for no passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  out.caFile = dir + "/ca.pem";
  Run("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + out.caFile +
      " -days 2 -subj '/CN=trelvik test CA'" + log);
  for (const std::string& host : hostNames) {
    const std::string base = dir + "/" + host;
    {
      // The block closes the stream, so the extensions are on disk before openssl reads them.
      std::ofstream ext(base + ".ext");
      ext << "subjectAltName=DNS:" << host << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    Run("openssl req -new" + ec + " -keyout " + base + ".key -out " + base + ".csr -subj '/CN=" + host + "'" + log);
    Run("openssl x509 -req -in " + base + ".csr -CA " + out.caFile + " -CAkey " + dir +
        "/ca.key -CAcreateserial -out " + base + ".pem -days 2 -extfile " + base + ".ext" + log);
    const ServerCert server{base + ".pem", base + ".key", base + ".cert-and-key.pem"};
    std::ofstream(server.certAndKey, std::ios::binary) << ReadFile(server.cert) << ReadFile(server.key);
    out.servers[host] = server;
  }
  return out;
}

}  // namespace test_support
