// The server library, in the one version whose server this program reads connections
// through: its protected members (process_request, svr_sock_, process_and_close_socket)
// and what they do are those of 0.11.4. The build's CMake check says the same.
#pragma once

#include <httplib.h>

#include <string_view>

static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "praxalo-headless needs cpp-httplib 0.11.4 (Debian 12's libcpp-httplib-dev): it relies on the "
              "protected members of that version's httplib::Server");
