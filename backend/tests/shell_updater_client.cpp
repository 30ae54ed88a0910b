// One install run in a process of its own, for the updater tests that read how much
// memory it took and how it ended: shell_updater_client URL CA_FILE PUBKEY SIGNATURE
// TARGET MAX_BYTES. Prints the install's error (or "installed") and exits 0; any
// other ending (an abort, a signal) is the failure the tests look for.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s URL CA_FILE PUBKEY SIGNATURE TARGET MAX_BYTES\n", argv[0]);
    return 2;
  }
  praxalo::updater::Settings settings;
  settings.ca_file = argv[2];
  settings.pubkey = argv[3];
  settings.current_version = "0.1.1";
  settings.target = argv[5];
  settings.limits.package_max_bytes = std::strtoull(argv[6], nullptr, 10);
  praxalo::updater::Offer offer;
  offer.version = "0.2.0";
  offer.url = argv[1];
  offer.signature = argv[4];
  auto r = praxalo::updater::download_and_install(settings, offer);
  std::printf("%s\n", r ? "installed" : r.error().c_str());
  return 0;
}
