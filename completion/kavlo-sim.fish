# fish completion for kavlo-sim
#
# Offers kavlo-sim's options, file names after the options that take a file, and the fault kinds
# and methods, as the bash completion does. Installed beside kavlo.fish.

# No file names but after the options that take a file. Every option takes its value as the next
# word or after "=".
complete -c kavlo-sim -f
complete -c kavlo-sim -l listen -x -d 'address to listen on'
complete -c kavlo-sim -l port -x -d 'port to listen on, 0 for any free one'
complete -c kavlo-sim -l path -x -d 'path of the device URL'
complete -c kavlo-sim -l url-file -r -F -d 'once ready, also write the device URL to FILE'
complete -c kavlo-sim -l stop-after -x -d 'stop by itself after SECONDS'
complete -c kavlo-sim -l send-timeout -x -d 'close a connection whose client takes none of a reply for SECONDS'
complete -c kavlo-sim -l devices -x -d 'run N independent devices'
complete -c kavlo-sim -l outputs -x -d 'number of outputs'
complete -c kavlo-sim -l name -x -d 'the DeviceName'
complete -c kavlo-sim -l serial -x -d 'the SerialNumber'
complete -c kavlo-sim -l pulse-delay -x -d 'how long SHORT_OFF and SHORT_ON last'
complete -c kavlo-sim -l stuck-outputs -x -d 'outputs that ignore every action'
complete -c kavlo-sim -l user -x -d 'a user NAME:PASSWORD:rw|ro'
complete -c kavlo-sim -l users-file -r -F -d 'read users from FILE'
complete -c kavlo-sim -l quiet -d "don't log requests on standard error"
complete -c kavlo-sim -l journal -r -F -d 'append one JSON line per request to FILE'
complete -c kavlo-sim -l tls -d 'serve HTTPS'
complete -c kavlo-sim -l ca-out -r -F -d "write the generated authority's certificate to FILE"
complete -c kavlo-sim -l cert -r -F -d 'the server certificate (PEM)'
complete -c kavlo-sim -l key -r -F -d 'the private key (PEM) of --cert'
complete -c kavlo-sim -l fault -x -d 'answer every request with a fault' -a "
    status:\t'status CODE (100 to 599) and a body'
    not-json\t'status 200 and an HTML page'
    empty\t'status 200 and an empty body'
    hang\t'read the request, never answer'
    drip\t'the status document, one byte at a time'
    huge\t'a status document of --huge-size bytes'
    drop\t'close the connection without a reply'"
complete -c kavlo-sim -l fault-devices -x -d 'limit the fault to some devices (such as 2,5-7)'
complete -c kavlo-sim -l fault-method -x -a 'GET POST' -d 'limit the fault to one method'
complete -c kavlo-sim -l fault-body -x -d 'the body of a status fault'
complete -c kavlo-sim -l fault-content-type -x -d 'the content type of a status fault'
complete -c kavlo-sim -l drip-interval -x -d 'time between the bytes of drip'
complete -c kavlo-sim -l huge-size -x -d 'size of the huge body'
complete -c kavlo-sim -s h -l help -d 'show the help and exit'
complete -c kavlo-sim -l version -d 'show the version and exit'
