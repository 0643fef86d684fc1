#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/linkedlist.hpp"

// The display service, native application "Displays": the display pages that running
// logic applications declare, listed with a change hash, each handed out as a file
// through the file-transfer client, and the controller's start page in a file of its own.

struct ComMessage;
struct CloudClientSession;

inline constexpr const char DISPLAYS_APP_ID[] = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";
inline constexpr const char DISPLAYS_APP_NAME[] = "Displays";
inline constexpr const char DISPLAYS_APP_ICON[] = "5881095";
inline constexpr const char DISPLAYS_SESSION_ID[] = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";
inline constexpr const char DISPLAYS_FOLDER[] = "Displays";
inline constexpr const char DISPLAYS_STARTPAGE_FILE[] = "startpage.widget";
inline constexpr const char DISPLAYS_PAGE_FILE_FORMAT[] = "/tmp/%s.json";
inline constexpr uint32_t DISPLAYS_PAGE_PATH_MAX = 128;

// Answer codes of the file methods.
enum Displays_Code : int {
  Displays_Code_Done = 0,        // "url" given
  Displays_Code_Pending = 1,     // not yet: ask again
  Displays_Code_Progress = 2,    // "progress" given
  Displays_Code_Default = 3,     // GetStartpage: "fileData" holds the default start page
};

// What the service needs of the assembly (the device identity and configuration).
struct DisplaysBinding {
  const char* (*m_DeviceIdText)();
  const char* (*m_ConfigString)(const char* key);  // "name", "area", "network"; null when absent
};
extern DisplaysBinding g_DisplaysBinding;

struct Displays {
  char* m_Folder;                 // "Displays", or null while stopped
  CloudClientSession* m_Session;  // on the cloud device, or null
  LinkedList m_Pages;             // json_t* page objects, one reference each
  uint8_t m_Started;
};
extern Displays g_Displays;

int DisplaysNAPP_Start(void* userData);
int DisplaysNAPP_Stop(void* userData);

// The first page whose "uuid" is the text `uuid`, or null.
json_t* Displays_GetDisplay(LinkedList* pages, const char* uuid);
// The logic engine's hooks: 1 when a page with that uuid is held; Add takes a reference
// (0, or -1 without a started service or for a page without a uuid); Remove drops it.
int Displays_DisplayExists(const char* uuid);
int Displays_AddDisplay(json_t* page);
void Displays_RemoveDisplay(const char* uuid);

int Displays_JSONMessageReceived(void* displays, ComMessage* message, json_t* request, json_t** result);
