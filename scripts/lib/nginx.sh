# shellcheck shell=bash
# nginx as a second device server for the benchmarks, so that the figures don't rest on our own
# server alone. Source it after scripts/lib/simulator.sh, which makes the scratch directory `work`.
#
#   start_nginx DOCUMENT
#       serves the status document in the file DOCUMENT at /kavlo.json on two free ports of
#       127.0.0.1, over HTTP and HTTPS (a certificate for 127.0.0.1 from an authority of its own,
#       in "$work/nginx/ca.pem"), behind Basic credentials admin:admin; sets nginx_http and
#       nginx_https to the two URLs. It stops at the end with the simulators.

nginx_pid=""

# A port that nothing listens on now (a connection to it is refused); nginx takes it a moment
# later.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# shellcheck disable=SC2154 # work: made by scripts/lib/simulator.sh, sourced first
start_nginx() {
  local document=$1 dir="$work/nginx"
  mkdir -p "$dir/root" "$dir/temp"
  cp "$document" "$dir/root/kavlo.json"
  printf 'admin:%s\n' "$(openssl passwd -apr1 admin)" >"$dir/users"

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Benchmark authority" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName = IP:127.0.0.1\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null

  local http_port https_port user_line=""
  http_port=$(free_port)
  https_port=$(free_port)
  # Run as root, nginx would hand its workers to "nobody", who can't read the scratch directory.
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/temp;
  proxy_temp_path $dir/temp;
  fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp;
  scgi_temp_path $dir/temp;
  types { application/json json; }
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    root $dir/root;
    auth_basic "kavlo";
    auth_basic_user_file $dir/users;
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/error.log" &
  nginx_pid=$!
  nginx_http="http://127.0.0.1:$http_port/kavlo.json"
  # shellcheck disable=SC2034 # read by the script that sources this
  nginx_https="https://127.0.0.1:$https_port/kavlo.json"
  local _
  for _ in $(seq 100); do
    if curl -sf -o /dev/null -u admin:admin "$nginx_http"; then
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  return 1
}

stop_nginx() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
