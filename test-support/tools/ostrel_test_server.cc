// The standalone test server: the in-memory file server on a loopback address (server_program.h).

#include "ostrel_test_support/server_program.h"

int main(int argc, char** argv) {
  return ostrel_test_support::run_server_program(argc, argv);
}
