<?php
// A report endpoint the way a product team writes one in PHP: the form arrives decoded in
// $_POST (bracketed keys as nested arrays) and the key header as HTTP_IDEMPOTENCY_KEY. Each
// request appends one JSON line to the file named by ORBEL_PEER_LOG and is answered 200,
// except that while the file named by ORBEL_PEER_FAIL_NEXT exists, the next request removes it
// and is answered 503, as an endpoint busy for a moment would.
$failNext = getenv('ORBEL_PEER_FAIL_NEXT');
$status = ($failNext !== false && @unlink($failNext)) ? 503 : 200;
$line = [
    'status' => $status,
    'key' => $_SERVER['HTTP_IDEMPOTENCY_KEY'] ?? null,
    'post' => $_POST,
];
file_put_contents(getenv('ORBEL_PEER_LOG'),
    json_encode($line, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR) . "\n",
    FILE_APPEND | LOCK_EX);
http_response_code($status);
echo $status === 200 ? "ok\n" : "busy\n";
