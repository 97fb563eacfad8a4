// Temporary stand-in for a start-up value the frontend branch defines
// (frontend_globals): deleted when the start-up lands. Not weak, so a
// duplicate shows at link time.
int g_netplay_local_viewport_aspect = 0;
