#!/usr/bin/env bash
# Installs the Debian packages that building tav needs. Idempotent: packages
# already present are left alone, and apt runs only when one is missing.
#   scripts/install-deps.sh          what the two programs need, nothing more
#   scripts/install-deps.sh --test   also the test and benchmark libraries and
#                                    every peer the tests run against
# With --test it ends by checking every program the tests run; one that is
# still missing stops it, named, before anything is built.
set -euo pipefail

test_mode=false
if [[ "${1:-}" == "--test" ]]; then
  test_mode=true
fi

# What building tav and docker-credential-tavrin needs (lld 16 orders their
# start-up code and packs their relocations).
build_pkgs=(
  build-essential cmake ninja-build pkg-config git mold lld-16
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libyaml-dev libtomlplusplus-dev libexpat1-dev
  libjq-dev libonig-dev libarchive-dev libre2-dev
  libsecret-1-dev libglib2.0-dev
)
# The libraries only the tests and the benchmarks link, and the tools the
# test command uses.
test_lib_pkgs=(
  libgtest-dev libgmock-dev nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev libbenchmark-dev
  ccache lld valgrind clang-format
)
# The peers the tests run against.
test_peer_pkgs=(
  bash zsh fish python3 ca-certificates openssl
  twine python3-pip python3-setuptools python3-wheel python3-yaml ruby libxml2-utils maven libmaven-deploy-plugin-java patch diffutils clang-14 libclang-rt-14-dev
  golang-go
  gnome-keyring dbus libsecret-tools
  docker-registry apache2-utils skopeo umoci
  curl
  faketime
)

# Whether the cargo on PATH reads sparse registries (cargo 1.68 and later).
sparse_cargo() {
  local version minor
  version=$(cargo --version 2>/dev/null) || return 1
  [[ "$version" =~ ^cargo\ 1\.([0-9]+) ]] || return 1
  minor=${BASH_REMATCH[1]}
  ((minor >= 68))
}

want=("${build_pkgs[@]}")
if $test_mode; then
  want+=("${test_lib_pkgs[@]}" "${test_peer_pkgs[@]}")
  # Node.js and npm run the npm peers; a machine that has its own keeps them.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    want+=(nodejs npm)
  fi
  # Debian 12's cargo is too old for sparse registries; its newer build,
  # cargo-web, replaces it where the machine has no newer cargo of its own.
  if ! sparse_cargo; then
    want+=(cargo-web)
  fi
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || echo "install-deps: apt-get update failed; trying the package lists there are" >&2
  if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # Name the packages apt has no candidate for; else apt's own error above
    # says what went wrong.
    unknown=()
    for p in "${missing[@]}"; do
      apt-cache show "$p" >/dev/null 2>&1 || unknown+=("$p")
    done
    echo "install-deps: could not install: ${unknown[*]:-${missing[*]}}" >&2
    exit 1
  fi
fi

$test_mode || exit 0

# Peers from the npm registry, versions pinned, under one prefix the tests
# look in (TAV_PEERS_DIR overrides it).
peers_dir="${TAV_PEERS_DIR:-/opt/tav-peers}"
if [[ ! -x "$peers_dir/verdaccio/node_modules/.bin/verdaccio" ]]; then
  echo "installing: verdaccio@6.8.0 into $peers_dir/verdaccio" >&2
  npm install --silent --no-audit --no-fund --prefix "$peers_dir/verdaccio" verdaccio@6.8.0 ||
    echo "install-deps: npm could not install verdaccio@6.8.0" >&2
fi
# The MCP SDK client that drives tav mcp in the end-to-end tests.
sdk="$peers_dir/mcp-sdk/node_modules/@modelcontextprotocol/sdk/package.json"
if [[ ! -f "$sdk" ]] || ! grep -q '"version": "1.32.2"' "$sdk"; then
  echo "installing: @modelcontextprotocol/sdk@1.32.2 into $peers_dir/mcp-sdk" >&2
  mkdir -p "$peers_dir/mcp-sdk"
  echo '{"name":"tav-mcp-peer","private":true,"type":"module"}' >"$peers_dir/mcp-sdk/package.json"
  npm install --silent --no-audit --no-fund --save-exact --prefix "$peers_dir/mcp-sdk" @modelcontextprotocol/sdk@1.32.2 ||
    echo "install-deps: npm could not install @modelcontextprotocol/sdk@1.32.2" >&2
fi

# Everything the tests run, checked where they look for it: a package that
# installed without its program, or a peer no package could bring, is named
# here rather than found by a failing test after the build.
absent=()
for program in node npm cargo go mvn gem ruby twine python3 dbus-run-session gnome-keyring-daemon secret-tool \
  unshare zsh fish bash xmllint patch curl openssl faketime skopeo umoci htpasswd clang-format ccache; do
  command -v "$program" >/dev/null || absent+=("$program")
done
if command -v cargo >/dev/null && ! sparse_cargo; then
  absent+=("a cargo that reads sparse registries (1.68 or newer; $(cargo --version 2>&1))")
fi
if [[ ! -x /usr/bin/docker-registry && ! -x /usr/sbin/docker-registry ]]; then
  absent+=(docker-registry)
fi
if [[ ! -x "$peers_dir/verdaccio/node_modules/.bin/verdaccio" ]]; then
  absent+=("verdaccio in $peers_dir")
fi
if [[ ! -f "$sdk" ]] || ! grep -q '"version": "1.32.2"' "$sdk"; then
  absent+=("@modelcontextprotocol/sdk 1.32.2 in $peers_dir")
fi
if ((${#absent[@]} > 0)); then
  echo "install-deps: the tests need what is still missing:" >&2
  printf '  %s\n' "${absent[@]}" >&2
  exit 1
fi
