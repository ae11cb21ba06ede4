#!/usr/bin/env bash
# Installs the Debian packages that building and testing tav need. Idempotent:
# packages already present are left alone, and apt runs only when one is missing.
#   scripts/install-deps.sh          build dependencies only
#   scripts/install-deps.sh --test   also the peers the test suite runs against
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git ccache mold lld lld-16 valgrind
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libtomlplusplus-dev libexpat1-dev
  libjq-dev libonig-dev libarchive-dev libre2-dev
  libcpp-httplib-dev libsecret-1-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
test_pkgs=(
  clang-format bash zsh fish python3 ca-certificates openssl
  twine python3-pip python3-setuptools python3-wheel python3-yaml ruby libxml2-utils maven libmaven-deploy-plugin-java patch diffutils clang-14 libclang-rt-14-dev
  golang-go
  gnome-keyring dbus libsecret-tools
  docker-registry apache2-utils skopeo umoci
  curl
  faketime
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
fi

# Peers from the npm registry, versions pinned, under one prefix the tests
# look in (TAV_PEERS_DIR overrides it).
npm_peers() {
  [[ "${1:-}" == "--test" ]] || return 0
  local dir="${TAV_PEERS_DIR:-/opt/tav-peers}"
  if [[ ! -x "$dir/verdaccio/node_modules/.bin/verdaccio" ]]; then
    echo "installing: verdaccio@6.8.0 into $dir/verdaccio" >&2
    npm install --silent --no-audit --no-fund --prefix "$dir/verdaccio" verdaccio@6.8.0
  fi
  # The MCP SDK client that drives tav mcp in the end-to-end tests.
  local sdk="$dir/mcp-sdk/node_modules/@modelcontextprotocol/sdk/package.json"
  if [[ ! -f "$sdk" ]] || ! grep -q '"version": "1.32.2"' "$sdk"; then
    echo "installing: @modelcontextprotocol/sdk@1.32.2 into $dir/mcp-sdk" >&2
    mkdir -p "$dir/mcp-sdk"
    echo '{"name":"tav-mcp-peer","private":true,"type":"module"}' >"$dir/mcp-sdk/package.json"
    npm install --silent --no-audit --no-fund --save-exact --prefix "$dir/mcp-sdk" @modelcontextprotocol/sdk@1.32.2
  fi
}

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  npm_peers "${1:-}"
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
npm_peers "${1:-}"
