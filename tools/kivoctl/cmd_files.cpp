// kivoctl files: what controllers published through the site's file-transfer service.
#include <cstdio>

#include "commands.hpp"
#include "control.hpp"
#include "files.hpp"

namespace kivoctl {
namespace {

const char kFilesHelp[] =
    "usage: kivoctl files --files=DIR\n"
    "\n"
    "Lists the files controllers uploaded to the file-transfer service of `kivoctl serve\n"
    "--files=DIR`, one JSON line each: {\"controller\",\"name\",\"bytes\",\"md5\"}.\n";

int RunFiles(const Options& o) {
  const std::string folder = o.Extra("files", "");
  if (folder.empty() || !o.m_Args.empty()) {
    fputs(kFilesHelp, stderr);
    return kStatusUsage;
  }
  FileService::List(folder);
  return kStatusOk;
}

}  // namespace

KIVOCTL_COMMAND(files, "files", "files --files=DIR   list what controllers published through the file service",
                kFilesHelp, RunFiles);

}  // namespace kivoctl
