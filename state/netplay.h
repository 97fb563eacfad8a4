// Netplay interface: present and inert.
#pragma once

int psx_netplay_active();
