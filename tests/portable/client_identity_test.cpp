/*
 * Checks how a client's identity is put into words and that handle_request, having picked a
 * command by its "cmd" name, passes that identity to the command's function. echo_client sends it
 * back in the error text, where the test can see it.
 */
#include "protocol/client_identity.h"

#include <gtest/gtest.h>

#include "protocol/dispatch.h"

namespace zel {
namespace {

TEST(ClientIdentityTest, RequestedByNamesProcessSessionAndUser) {
  EXPECT_EQ(requested_by("tarn-stop", {812, 1, "NIMBROOK\\ana", "S-1-5-21-1-2-3-1001"}),
            "tarn-stop: requested by pid=812 session=1 user=NIMBROOK\\ana");
  // An empty identity still gives a complete line: the numbers are 0 and the missing user becomes
  // "?".
  EXPECT_EQ(requested_by("route-cleanup", {}), "route-cleanup: requested by pid=0 session=0 user=?");
}

Response echo_client(const Request&, const ClientIdentity& client) {
  Response response = error_response(requested_by("x", client));
  return response;
}

TEST(ClientIdentityTest, DispatchHandsTheClientToTheCommand) {
  static const Command kCommands[] = {{"who", &echo_client, false, true}};
  const Response response = handle_request(R"({"cmd":"who"})", kCommands, {4, 2, "S-1-5-18", "S-1-5-18"});
  EXPECT_EQ(response.error, "x: requested by pid=4 session=2 user=S-1-5-18");
}

}  // namespace
}  // namespace zel
