/*
 * Checks requests, headers, redirects and the decoding and date helpers by calling them directly,
 * with no server or socket involved.
 */
#include "server/internal/httpd/message.h"

#include <gtest/gtest.h>

namespace ostrel::httpd {
namespace {

TEST(Message, PercentDecode) {
  EXPECT_EQ(PercentDecode("/a%20b+c").value(), "/a b+c");
  // Decoding is one pass: the plus becomes a blank, while %2B yields a plus that stays.
  EXPECT_EQ(PercentDecode("a+b%2B", true).value(), "a b+");
  EXPECT_FALSE(PercentDecode("%2").has_value());
  EXPECT_FALSE(PercentDecode("%g0").has_value());
  EXPECT_FALSE(PercentDecode("abc%").has_value());
}

TEST(Message, QueryAndFormValues) {
  Request r;
  r.method = "POST";
  // The first x wins, its %41 decoding to A; the malformed %zz reads like an absent parameter.
  r.raw_query = "csrf_token=q&x=%41&bad=%zz&x=2";
  EXPECT_EQ(r.QueryValue("x"), "A");
  EXPECT_EQ(r.QueryValue("bad"), "");
  EXPECT_EQ(r.FormValue("csrf_token"), "q");  // no form body: the query
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.SetBody("csrf_token=from+body", true, false);
  EXPECT_EQ(r.FormValue("csrf_token"), "from body");
  // The form body is still set, but a GET's body is not searched, so the query answers.
  r.method = "GET";
  EXPECT_EQ(r.FormValue("csrf_token"), "q");
}

TEST(Message, BodyLimit) {
  Request r;
  r.SetBody("12345", true, false);
  r.LimitBody(5);
  EXPECT_EQ(r.Body().value(), "12345");
  // Each call compares afresh: five bytes pass at 5 and fail at 4, even after a successful read.
  r.LimitBody(4);
  EXPECT_TRUE(r.Body().error().Is(ErrBodyTooLarge()));
  EXPECT_TRUE(r.BodyWasTooLarge());
}

TEST(Message, HeadersIgnoreCase) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Get("set-cookie"), "c=3");
  EXPECT_EQ(h.All().size(), 1u);
}

TEST(Message, HttpDate) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Message, RedirectEscapesItsLink) {
  auto r = Response::Redirect("GET", "/login?redirect=/a\"b");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "/login?redirect=/a\"b");
  // The quote is escaped in the HTML only; Location carries it raw.
  EXPECT_EQ(r.body, "<a href=\"/login?redirect=/a&#34;b\">Found</a>.\n\n");
  EXPECT_EQ(Response::Redirect("POST", "/x").body, "");
}

}  // namespace
}  // namespace ostrel::httpd
