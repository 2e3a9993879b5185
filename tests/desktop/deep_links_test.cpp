// Links and what they ask for, the new-link payload, and the deep-link
// service's view of a launch's arguments.

#include "apps/desktop/app/deep_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brantle::desktop {
namespace {

constexpr const char* kId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

std::string describe(const std::optional<DeepLinkAction>& action) {
  if (!action) return "none";
  switch (action->kind) {
    case DeepLinkAction::Kind::Open:
      return "open";
    case DeepLinkAction::Kind::New:
      return "new";
    case DeepLinkAction::Kind::Page:
      return "/page/" + action->id.to_string();
    case DeepLinkAction::Kind::Database:
      return "/database/" + action->id.to_string();
  }
  return "?";
}

TEST(DeepLinkGrammar, EachLinkGivesItsActionOrNone) {
  const std::string page = std::string("/page/") + kId;
  struct Case {
    const char* link;
    std::string action;
  };
  const Case cases[] = {
      {"brantle://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301", page},
      {"brantle://page/3F2504E0-4F89-11D3-9A0C-0305E82C3301", page},
      {"brantle://page/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", page},
      {"brantle://page/%7B3f2504e0-4f89-11d3-9a0c-0305e82c3301%7D", page},  // as browsers pass braces on
      {"brantle://page/3f2504e04f8911d39a0c0305e82c3301", page},
      {"brantle://page/urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301", page},
      {"brantle://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301/", page},
      {"brantle://page//3f2504e0-4f89-11d3-9a0c-0305e82c3301", page},
      {"brantle://PAGE/3f2504e0-4f89-11d3-9a0c-0305e82c3301", page},
      {"BRANTLE://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301", page},
      {"brantle://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301?x=1#/database/y", page},
      {"mossa://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301", page},
      {"brantle://database/3f2504e0-4f89-11d3-9a0c-0305e82c3301", std::string("/database/") + kId},
      {"brantle://new", "new"},
      {"brantle://new/", "new"},
      {"mossa://new", "new"},
      {"brantle:", "open"},
      {"brantle://", "open"},
      {"brantle://open", "open"},
      {"brantle://open/", "open"},
      {"brantle://open?x#y", "open"},
      // No action:
      {"brantle://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301/extra", "none"},
      {"brantle:page/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "none"},
      {"brantle://page", "none"},
      {"brantle://page/", "none"},
      {"brantle://page/');alert(1);//", "none"},
      {"brantle://page/%27);alert(1);//", "none"},
      {"brantle://page/3f2504e0-4f89-11d3-9a0c-0305e82c330", "none"},
      {"brantle://new/x", "none"},
      {"brantle://open/x", "none"},
      {"brantle://nothing", "none"},
      {"brantle://records/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "none"},
      {"https://page/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "none"},
      {"brantlex://new", "none"},
      {"page/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(describe(deep_link_action_of(c.link)), c.action);
  }
}

TEST(DeepLinkPayload, StrictArrayOfAbsoluteUrlsFirstActionDecides) {
  const std::string page_link = std::string("brantle://page/") + kId;
  struct Case {
    std::string payload;
    std::string action;
  };
  const Case cases[] = {
      {R"(["brantle://nothing","brantle://new"])", "new"},
      {R"(["brantle://new","brantle://page/)" + std::string(kId) + "\"]", "new"},
      {"[\"" + page_link + "\",\"brantle://new\"]", std::string("/page/") + kId},
      {" \n[\"brantle://new\"]\t ", "new"},
      {R"(["https://example.com/","brantle:"])", "open"},
      {R"([])", "none"},
      {R"(["brantle://nothing"])", "none"},
      // The whole payload is void:
      {R"(["not a url","brantle://new"])", "none"},
      {R"(["brantle://new","relative/path"])", "none"},
      {R"(["brantle://new",1])", "none"},
      {R"(["brantle://new",null])", "none"},
      {R"(["brantle://new"] x)", "none"},
      {R"(["brantle://new"]["brantle://new"])", "none"},
      {R"({"url":"brantle://new"})", "none"},
      {R"("brantle://new")", "none"},
      {R"(["brantle://new")", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto urls = read_deep_link_payload(c.payload);
    EXPECT_EQ(describe(urls ? deep_link_action(*urls) : std::nullopt), c.action);
  }
}

TEST(DeepLinkService, LinksOfTheLaunchAndOfASecondLaunch) {
  DeepLinkService service;
  EXPECT_EQ(service.schemes(), std::vector<std::string>{"brantle"});

  // The process's own links: every argument of the scheme, the program
  // name aside; the former scheme is not a registered one.
  service.set_launch_args({"brantle://new", "--hidden", "mossa://new", "BRANTLE://page/x", "brantle:"});
  EXPECT_EQ(service.current(), (std::vector<std::string>{"BRANTLE://page/x", "brantle:"}));
  service.set_launch_args({"brantle", "--hidden"});
  EXPECT_EQ(service.current(), std::nullopt);

  std::vector<std::string> raised;
  service.listen([&](std::string_view payload) { raised.emplace_back(payload); });
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {{"brantle", "brantle://new"}, R"(["brantle://new"])"},
      {{"/usr/bin/brantle", "brantle://page/\"x"}, R"(["brantle://page/\"x"])"},
      {{"brantle"}, std::nullopt},
      {{"brantle", "brantle://new", "brantle://new"}, std::nullopt},
      {{"brantle", "--hidden"}, std::nullopt},
      {{"brantle", "mossa://new"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    raised.clear();
    service.handle_cli_args(c.args);
    if (c.payload) {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0], *c.payload);
      EXPECT_EQ(service.current(), std::vector<std::string>{c.args[1]});
      // What is raised is what the listener reads back.
      EXPECT_EQ(read_deep_link_payload(raised[0]), std::vector<std::string>{c.args[1]});
    } else {
      EXPECT_TRUE(raised.empty());
    }
  }
}

}  // namespace
}  // namespace brantle::desktop
