# curl and wget serve files from fixtures/http/, chosen by the base name of the URL's path
# ("index" when it ends in "/"), a file under fixtures/http/HOST/ first. Without fixtures/http
# the network is down.

url_fixture() {
  local u=${1%%[?#]*}
  u=${u#*://}
  local host=${u%%[/:]*}
  [[ $u == */* ]] && u=${u#*/} || u=
  local base=${u##*/}
  REPLY=$FIX/http/$host/${base:-index}
  [[ -f $REPLY ]] || REPLY=$FIX/http/${base:-index}
}

url_host() { local h=${1#*://}; REPLY=${h%%[/:?#]*}; }

curl_main() {
  [[ $1 == curl ]] && shift  # a multi-call toolbox passes its applet name first
  local url= out=- fail= wout= a
  while (($# > 0)); do
    case $1 in
      -o|--output) out=$2; shift ;;
      -w|--write-out) wout=$2; shift ;;
      --fail) fail=1 ;;
      -H|--header|--connect-timeout|--max-time|-m|--retry|-A|--user-agent|-X|--request|-d|--data|-e|--referer|-u|--user|-x|--proxy|--resolve|-r|--range) shift ;;
      --*) ;;
      -*) [[ $1 == *f* ]] && fail=1 ;;  # a cluster of short flags such as -fsSL
      *) url=$1 ;;
    esac
    shift
  done
  if [[ -z $url ]]; then echo "curl: no URL specified!" >&2; return 2; fi
  url_host "$url"
  if [[ ! -d $FIX/http ]]; then
    echo "curl: (6) Could not resolve host: $REPLY" >&2
    [[ -n $wout ]] && printf '%s' "${wout//'%{http_code}'/000}"
    return 6
  fi
  url_fixture "$url"
  local file=$REPLY code=200
  [[ -f $file ]] || code=404
  if [[ $code == 404 && -n $fail ]]; then
    echo "curl: (22) The requested URL returned error: 404" >&2
    [[ -n $wout ]] && printf '%s' "${wout//'%{http_code}'/000}"
    return 22
  fi
  host_path "$out"
  local dest=$REPLY
  if [[ $code == 200 ]]; then
    if [[ $dest == - ]]; then cat "$file"; else cat "$file" >"$dest"; fi
  fi
  [[ -n $wout ]] && printf '%s' "${wout//'%{http_code}'/$code}"
  return 0
}

wget_main() {
  [[ $1 == wget ]] && shift  # a multi-call toolbox passes its applet name first
  local url= out= spider= response= a
  while (($# > 0)); do
    case $1 in
      -S|--server-response) response=1 ;;
      -O) out=$2; shift ;;
      -O*) out=${1#-O} ;;
      --output-document=*) out=${1#*=} ;;
      --spider) spider=1 ;;
      -T|-t|--header|-U|--user-agent) shift ;;
      -*) ;;
      *) url=$1 ;;
    esac
    shift
  done
  if [[ -z $url ]]; then echo "wget: missing URL" >&2; return 1; fi
  url_host "$url"
  if [[ ! -d $FIX/http ]]; then echo "wget: unable to resolve host address '$REPLY'" >&2; return 4; fi
  url_fixture "$url"
  local file=$REPLY
  if [[ ! -f $file ]]; then
    [[ -n $response ]] && echo "  HTTP/1.1 404 Not Found" >&2
    echo "ERROR 404: Not Found." >&2
    return 8
  fi
  [[ -n $response ]] && echo "  HTTP/1.1 200 OK" >&2
  [[ -n $spider ]] && return 0
  if [[ -z $out ]]; then
    out=${file##*/}
  fi
  host_path "$out"
  if [[ $out == - ]]; then cat "$file"; else cat "$file" >"$REPLY"; fi
}

tool_main() {
  if [[ $SIMDEV_TOOL == wget ]]; then wget_main "$@"; else curl_main "$@"; fi
}
