// Which call application a microphone user is, by the name it is listed under.

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/desktop/local/meetings/meeting_apps.h"
#include "apps/desktop/local/meetings/meetings_state.h"

namespace brantle::local {
namespace {

// Each name is classified once against its expected label; a name that gets a label must also find
// that label in meeting_apps, so the classifier can return no label missing from that list.
TEST(ClassifyMeetingApp, WindowsAndLinuxNames) {
  struct Case {
    std::string name;
    // nullopt means the name must not be classified as any call application.
    std::optional<std::string_view> label;
  };
  // The embedded-NUL case passes an explicit length of 10 so the NUL stays inside the string,
  // giving the file name "zo", NUL, "om", which must not match; a plain literal would end at the
  // NUL as "#opt#zo". The empty name and a lone separator must both give no label.
  const Case cases[] = {
      // Program paths ("#" for each separator): the file name decides.
      {"C:#Program Files#Zoom#bin#Zoom.exe", "Zoom"},
      {"C:#PROGRAM FILES#ZOOM#BIN#ZOOM.EXE", "Zoom"},
      {"C:#Users#me#zoom#bin#notes.exe", std::nullopt},
      {"C:#Users#me#AppData#Local#Microsoft#Teams#current#Teams.exe", "Teams"},
      {"C:#Program Files#WindowsApps#MSTeams_1.0_x64#ms-teams.exe", "Teams"},
      {"C:#x#msteams-helper#tool.exe", "Teams"},
      {"C:#Discord#app-1.0#Discord.exe", "Discord"},
      {"C:#Discord#DiscordPTB.exe", "Discord"},
      {"C:#Discord#DiscordCanary.exe", "Discord"},
      {"C:#Slack#slack.exe", "Slack"},
      {"C:#apps#91750D7E.Slack_8she8kybcnzg4#app.exe", std::nullopt},
      {"C:#Webex#CiscoCollabHost.exe", "Webex"},
      {"C:#Webex#webexmta.exe", "Webex"},
      {"C:#Webex#Webex.exe", "Webex"},
      {"C:#Chrome#chrome.exe", "Browser"},
      {"C:#Edge#msedge.exe", "Browser"},
      {"C:#Firefox#firefox.exe", "Browser"},
      {"C:#Brave#brave.exe", "Browser"},
      {"C:#Opera#opera.exe", "Browser"},
      {"C:#Vivaldi#vivaldi.exe", "Browser"},
      {"C:#Arc#Arc.exe", "Browser"},
      {"C:#Tools#obs64.exe", std::nullopt},
      // Packaged applications: the whole name.
      {"zoom.us_Zoom", "Zoom"},
      {"SomeZOOMThing", "Zoom"},
      {"91750D7E.Slack_8she8kybcnzg4", "Slack"},
      {"MSTeams_8wekyb3d8bbwe", "Teams"},
      {"Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe", std::nullopt},
      // Linux executables and Flatpak ids.
      {"#usr#bin#zoom", "Zoom"},
      {"#opt#zoom#ZOOM", "Zoom"},
      {"#opt#google#chrome#chrome", "Browser"},
      {"#usr#bin#firefox-esr", "Browser"},
      {"#usr#lib#firefox#firefox-bin", "Browser"},
      {"#usr#bin#teams-for-linux", "Teams"},
      {"#usr#share#discord#Discord", "Discord"},
      {"#usr#lib#slack#slack", "Slack"},
      {"#opt#Webex#bin#CiscoCollabHost", "Webex"},
      {"#home#me#zoom-notes#notes", std::nullopt},
      {"#usr#bin#parecord", std::nullopt},
      {"us.zoom.Zoom", "Zoom"},
      {"com.slack.Slack", "Slack"},
      {"com.discordapp.Discord", "Discord"},
      {"com.github.IsmaelMartinez.teams_for_linux", "Teams"},
      {"org.mozilla.firefox", "Browser"},
      {"com.google.Chrome", "Browser"},
      {"com.vivaldi.Vivaldi", "Browser"},
      {"org.gnome.Calls", std::nullopt},
      // Executable names only count after a path; a bare "slack" is an id.
      {"slack", std::nullopt},
      // Bytes that are not UTF-8 are compared as bytes.
      {"#opt#\xff\xfe#zoom", "Zoom"},
      {std::string("#opt#zo\0om", 10), std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
  };
  // SCOPED_TRACE adds the failing name to every failure message, since a single loop checks all
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_meeting_app(c.name), c.label);
    // The second call limits the membership check to names that got a label; a nullopt case has
    // nothing to look up.
    if (auto label = classify_meeting_app(c.name)) {
      EXPECT_NE(std::find(meeting_apps.begin(), meeting_apps.end(), *label), meeting_apps.end());
    }
  }
}

}  // namespace
}  // namespace brantle::local
