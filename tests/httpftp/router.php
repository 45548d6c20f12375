<?php
// Crafted replies for the download manager's process tests (php -S with this router).
$path = parse_url($_SERVER["REQUEST_URI"], PHP_URL_PATH);
$port = $_SERVER["SERVER_PORT"];
$body = "crafted reply for " . $path . "\n";

function send($body) {
    header("Content-Type: application/octet-stream");
    header("Content-Length: " . strlen($body));
    echo $body;
}

switch ($path) {
case "/disposition":
    header('Content-Disposition: attachment; filename="../../evil.txt"');
    send($body);
    break;
case "/disposition-plain":
    header('Content-Disposition: inline; filename=named%20by%20header.txt');
    send($body);
    break;
case "/redirect-absolute":
    header("Location: http://127.0.0.1:$port/final/absolute.bin?token=1", true, 302);
    break;
case "/redirect-relative":
    header("Location: /final/relative.bin?x=2", true, 301);
    break;
case "/redirect-file":
    header("Location: file:///etc/passwd", true, 302);
    break;
case "/chunked":
    header("Content-Type: application/octet-stream");
    header("Transfer-Encoding: chunked");
    for ($i = 0; $i < 64; $i++) {
        $chunk = str_repeat(chr(65 + $i % 26), 1000 + $i);
        echo dechex(strlen($chunk)) . "\r\n" . $chunk . "\r\n";
        flush();
    }
    echo "0\r\n\r\n";
    break;
case "/status/401":
case "/status/404":
case "/status/503":
    http_response_code(intval(substr($path, 8)));
    echo "no\n";
    break;
case "/auth":
    if (($_SERVER["PHP_AUTH_USER"] ?? "") === "carol" && ($_SERVER["PHP_AUTH_PW"] ?? "") === "s3cret") {
        send("authorised\n");
    } else {
        header('WWW-Authenticate: Basic realm="test"');
        http_response_code(401);
        echo "who?\n";
    }
    break;
case "/empty":
    send("");
    break;
case "/never":
    // Headers, then a body that never comes.
    header("Content-Type: application/octet-stream");
    header("Content-Length: 1000");
    flush();
    sleep(600);
    break;
default:
    if (strncmp($path, "/final/", 7) === 0) {
        send($body);
    } else {
        http_response_code(404);
    }
}
