/*
 * Answers the whole lobby interface from constants, so callers can link against it and run without
 * a connection. The setters and actions have empty bodies and keep nothing, and the getters return
 * fixed numbers, fixed texts or zeroed records, so no call affects a later one and no order is
 * needed. The only outside input is one environment variable, looked up again on each default-URL
 * query. The only caller memory written is the BIOS text buffer.
 */
#include "state/psx_lobby_client.h"

#include <cstdlib>
#include <cstring>

static constexpr const char* kDefaultLobbyUrl = "ws://127.0.0.1:8765/";

const char* psx_lobby_default_url() {
  const char* v = std::getenv("PSX_NET_LOBBY_URL");
  // An empty variable counts as unset. The pointer is either the environment's own storage or a
  // string literal, so the caller must not free or modify it, and should copy it if the
  // environment may change.
  return (v != nullptr && *v != 0) ? v : kDefaultLobbyUrl;
}

int psx_lobby_connect() { return -1; }
int psx_lobby_create() { return -1; }
int psx_lobby_join() { return -1; }
int psx_lobby_leave() { return -1; }
int psx_lobby_kick() { return -1; }
int psx_lobby_move_member() { return -1; }
int psx_lobby_set_match_caps() { return -1; }
int psx_lobby_member_latency_ms() { return -1; }
int psx_lobby_send_signal() { return -1; }
int psx_lobby_request_turn_credentials() { return -1; }
int psx_lobby_request_start() { return -1; }
int psx_lobby_set_ready(int) { return -1; }
int psx_lobby_connected() { return 0; }
int psx_lobby_connecting() { return 0; }
int psx_lobby_list_count() { return 0; }
int psx_lobby_list_get() { return 0; }
int psx_lobby_in_lobby() { return 0; }
int psx_lobby_is_host() { return 0; }
int psx_lobby_member_count() { return 0; }
int psx_lobby_member_get() { return 0; }
int psx_lobby_member_is_host() { return 0; }
int psx_lobby_poll_signal() { return 0; }
int psx_lobby_local_ready() { return 0; }
int psx_lobby_all_ready() { return 0; }
int psx_lobby_launch_pending() { return 0; }
const char* psx_lobby_display_name() { return ""; }
const char* psx_lobby_player_id() { return ""; }
const char* psx_lobby_disc_fp() { return ""; }
const char* psx_lobby_host_player_id() { return ""; }
const char* psx_lobby_game_version() { return "dev"; }

const PsxLobbyJoinInfo* psx_lobby_join_info() {
  // A function-local static, so the returned pointer stays valid for the rest of the run and is
  // the same on each call. The three getters below follow this pattern.
  static const PsxLobbyJoinInfo zero{};
  return &zero;
}
const PsxLobbyMatchCaps* psx_lobby_match_caps() {
  static const PsxLobbyMatchCaps zero{};
  return &zero;
}
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials() {
  static const PsxLobbyTurnCredentials zero{};
  return &zero;
}
const PsxLobbyBiosOffer* psx_lobby_bios_offer() {
  static const PsxLobbyBiosOffer zero{};
  return &zero;
}

int psx_lobby_settle_session_bios(char* text, int size) {
  // The text is 8 letters plus a terminator, so size 9 is the smallest accepted. At size 8 nothing
  // is written.
  if (text == nullptr || size <= 8) return -1;
  // Nine bytes, so the terminating zero is copied along with the letters.
  std::memcpy(text, "openbios", 9);
  return 0;
}

void psx_lobby_disconnect() {}
void psx_lobby_set_display_name() {}
void psx_lobby_pump() {}
void psx_lobby_request_list() {}
void psx_lobby_set_game_identity() {}
void psx_lobby_set_max_slots() {}
void psx_lobby_resume_waiting_room_rtt() {}
void psx_lobby_clear_signals() {}
void psx_lobby_set_ice_signal_accept() {}
void psx_lobby_set_bios_offer() {}
void psx_lobby_clear_launch_pending() {}
void psx_lobby_set_disc_fp(const char*) {}
