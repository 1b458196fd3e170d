/* What clockmate's OS calls did on bare metal (clockmate_env.cpp). */
#ifndef TESSARO_BAREMETAL_CLOCKMATE_ENV_H
#define TESSARO_BAREMETAL_CLOCKMATE_ENV_H

#include "ce.h"

extern SYSTEMTIME EnvSystemTime;
extern BOOL EnvSystemTimeSet;
extern unsigned EnvRunAppAtEventCalls;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

#endif
