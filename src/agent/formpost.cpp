#include "agent/formpost.h"

#include <charconv>
#include <string>

#include "agent/body_walk.h"
#include "agent/jsoniterate.h"
#include "injection/querystring.h"

namespace vorsel::agent {

std::vector<Pair> ParseFormPost(std::string_view post, int64_t limit) {
  std::vector<Pair> out;
  auto full = [&] { return limit > 0 && static_cast<int64_t>(out.size()) >= limit; };
  std::vector<std::string_view> parts = injection::QuerystringChop(post);
  // Every part becomes at least its plain pair, whatever the budget: what the plain pairs can cost (decoding never
  // lengthens a part) is set aside first, and only the expansion of values into JSON sub-pairs spends the rest.
  size_t plain = 0;
  for (std::string_view part : parts) plain += PairCharge(part.size(), 0);
  const size_t budget = PairBudget(post.size());
  const size_t expansion = budget > plain ? budget - plain : 0;
  size_t spent = 0;
  for (size_t n = 0; n < parts.size() && !full(); ++n) {
    injection::QuerystringPair qp = injection::QuerystringSplit(parts[n]);
    const std::string& v = qp.value;
    if (v.size() >= 4 && (v[0] == '{' || v[0] == '[')) {
      // A JSON value may spend what its piece of the body is worth, and no more than is left.
      size_t own = kPairBudgetPerByte * parts[n].size() + 1024;
      size_t sub = std::min(own, expansion - spent);
      if (sub > 0) {
        std::string root = "/";
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
        root.append(buf, end);
        root.push_back('/');
        root.append(qp.key);
        int64_t subLimit = limit > 0 ? limit - static_cast<int64_t>(out.size()) : 0;
        WalkResult r = JSONToPairs(v, root, subLimit, sub);
        if (!Failed(r.err)) {
          for (auto& p : r.pairs) {
            spent += PairCharge(p.Name.size(), p.Value.size());
            out.push_back(std::move(p));
          }
          continue;
        }
      }
    }
    out.push_back({std::move(qp.key), std::move(qp.value)});
  }
  return out;
}

}  // namespace vorsel::agent
