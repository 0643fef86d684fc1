// kivoctl alarms: a controller's alarms, read through the running serve.
#include <cstdio>

#include "alarms.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "control.hpp"

namespace kivoctl {
namespace {

int RunAlarms(const Options& o) {
  if (!o.m_Args.empty()) {
    fputs(kKivoctlAlarmsHelp, stderr);
    return kStatusUsage;
  }
  json_t* answer = nullptr;
  std::string error;
  int rc = Control_CallMethod(o.ControlPath(), o.m_To, "Alarms", "GetList", "{}", o.m_Timeout, o.m_Id, &answer, &error);
  if (rc != kStatusOk && !answer) {
    fprintf(stderr, "kivoctl alarms: %s\n", error.c_str());
    return rc;
  }
  int status = KivoctlAlarms_Print(answer, o.Extra("json", "") == "1", g_Out);
  json_decref(answer);
  return status;
}

}  // namespace

KIVOCTL_COMMAND(alarms, "alarms", "alarms [--to ID|NAME] [--json]   list a controller's alarms (title, path, state, counter)",
                kKivoctlAlarmsHelp, RunAlarms);

}  // namespace kivoctl
