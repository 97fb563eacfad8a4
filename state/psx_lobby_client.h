// Lobby client. Absent in this build: nothing connects; queries answer
// 0 or an empty text, requests -1.
#pragma once
#include "platform/types.h"

// Records the lobby would fill; here they stay all zero.
struct PsxLobbyJoinInfo {
  char session[64];
  u32 session_id;
  s32 slot;
};
struct PsxLobbyMatchCaps {
  s32 max_slots;
  s32 rollback;
};
struct PsxLobbyTurnCredentials {
  char user[64];
  char password[64];
  char uri[128];
};
struct PsxLobbyBiosOffer {
  char token[16];
  u32 checksum;
};

// PSX_NET_LOBBY_URL when set and not empty, else a loopback endpoint on
// port 8765.
const char* psx_lobby_default_url();
int psx_lobby_connect();
int psx_lobby_create();
int psx_lobby_join();
int psx_lobby_leave();
int psx_lobby_kick();
int psx_lobby_move_member();
int psx_lobby_set_match_caps();
int psx_lobby_member_latency_ms();
int psx_lobby_send_signal();
int psx_lobby_request_turn_credentials();
int psx_lobby_request_start();
int psx_lobby_set_ready(int flag);
int psx_lobby_connected();
int psx_lobby_connecting();
int psx_lobby_list_count();
int psx_lobby_list_get();
int psx_lobby_in_lobby();
int psx_lobby_is_host();
int psx_lobby_member_count();
int psx_lobby_member_get();
int psx_lobby_member_is_host();
int psx_lobby_poll_signal();
int psx_lobby_local_ready();
int psx_lobby_all_ready();
int psx_lobby_launch_pending();
const char* psx_lobby_display_name();
const char* psx_lobby_player_id();
const char* psx_lobby_disc_fp();
const char* psx_lobby_host_player_id();
const char* psx_lobby_game_version();  // "dev"
const PsxLobbyJoinInfo* psx_lobby_join_info();
const PsxLobbyMatchCaps* psx_lobby_match_caps();
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials();
const PsxLobbyBiosOffer* psx_lobby_bios_offer();
// Writes "openbios" into a text of more than 8 bytes and returns 0; else -1.
int psx_lobby_settle_session_bios(char* text, int size);
void psx_lobby_disconnect();
void psx_lobby_set_display_name();
void psx_lobby_pump();
void psx_lobby_request_list();
void psx_lobby_set_game_identity();
void psx_lobby_set_max_slots();
void psx_lobby_resume_waiting_room_rtt();
void psx_lobby_clear_signals();
void psx_lobby_set_ice_signal_accept();
void psx_lobby_set_bios_offer();
void psx_lobby_clear_launch_pending();
void psx_lobby_set_disc_fp(const char* text);
