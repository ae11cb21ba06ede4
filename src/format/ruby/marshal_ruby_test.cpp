// Ruby's own Marshal.dump as the oracle of the reader: random specs lists
// with the shapes real indexes have (plain and Gem::Version versions,
// objects that repeat and so become links, strings with and without their
// encoding) read back to the entries Ruby put in, in file order.
#include <gtest/gtest.h>

#include <unistd.h>

#include "format/ruby/ruby.h"
#include "testutil/peer.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::ruby {
namespace {

// The script takes an output path and a seed, and the seeded Random makes each run repeatable. It
// builds up to 400 [name, version, platform] triples and reuses earlier String or Gem::Version
// objects, so Marshal writes links for them. It varies the platform encodings, dumps the list, and
// then prints "version platform" only for entries equal to "pick". Near-miss names such as "Pick",
// "pick2" and "pic" must therefore be left out by the reader.
constexpr char kDumper[] = R"RUBY(
require "rubygems"
out, seed = ARGV[0], Integer(ARGV[1])
rng = Random.new(seed)
strings, versions, list = [], [], []
rng.rand(1..400).times do
  name = rng.rand(0..2) == 0 ? "pick" : %w[a other pick2 Pick pic].sample(random: rng)
  text = Array.new(rng.rand(1..4)) { rng.rand(0..30).to_s }.join(".")
  text += "." + %w[rc beta pre a].sample(random: rng) + rng.rand(0..3).to_s if rng.rand(0..4) == 0
  version = case rng.rand(0..4)
            when 0 then text.dup
            when 1 then strings.sample(random: rng) || text.dup
            when 2 then versions.sample(random: rng) || Gem::Version.new(text)
            else Gem::Version.new(text)
            end
  strings << version if version.is_a?(String)
  versions << version if version.is_a?(Gem::Version)
  platform = %w[ruby java x86_64-linux universal-darwin-22].sample(random: rng).dup
  case rng.rand(0..5)
  when 0 then platform.force_encoding("BINARY")
  when 1 then platform = platform.encode("Windows-1252")
  when 2 then platform = strings.sample(random: rng) || platform
  end
  list << [rng.rand(0..9) == 0 ? name.dup.force_encoding("US-ASCII") : name.dup, version, platform]
end
File.binwrite(out, Marshal.dump(list))
list.each do |name, version, platform|
  next unless name == "pick"
  puts "#{version.is_a?(Gem::Version) ? version.version : version} #{platform}"
end
)RUBY";

// Forty seeds, each dumped by Ruby and read back with the name "pick". The reader's entries must
// match the script's printed lines exactly and in file order.
TEST(MarshalSpecs, ReadsWhatRubyDumps) {
  testutil::TempDir dir;
  std::string script = dir.Write("dump.rb", kDumper);
  std::string ruby;
  // The first executable interpreter at these two fixed paths wins, because later paths are tried
  // only while ruby is still empty.
  for (const char* p : {"/usr/bin/ruby", "/usr/local/bin/ruby"}) {
    if (ruby.empty() && ::access(p, X_OK) == 0) ruby = p;
  }
  // Without an interpreter the test goes through TAV_PEER_MISSING, with a hint to install the test
  // dependencies.
  if (ruby.empty()) TAV_PEER_MISSING() << "ruby is missing; run scripts/install-deps.sh --test";
  for (int seed = 1; seed <= 40; ++seed) {
    std::string file = dir.Join("specs-" + std::to_string(seed));
    auto r = testutil::Run({.argv = {ruby, script, file, std::to_string(seed)}, .env = {{"HOME", dir.path()}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The same name, "pick", that the script filters on when it prints.
    base::StringReader in(dir.Read("specs-" + std::to_string(seed)));
    auto got = parseMarshalSpecs(in, "pick");
    ASSERT_TRUE(got.ok()) << seed << ": " << got.error().Message();
    std::string text;
    // Rebuilding the script's "version platform\n" form lets one string comparison check both the
    // content and the order of every entry.
    for (const auto& e : *got) text += e.Version + " " + e.Platform + "\n";
    EXPECT_EQ(text, r.out) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tav::ruby
