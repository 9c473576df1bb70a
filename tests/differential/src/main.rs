// Reads each line of stdin as a request with serde_json and prints "ok" or
// the error message: the answers the helper's reader is compared with.
use serde::Deserialize;
use std::io::BufRead;

#[allow(dead_code)]
#[derive(Deserialize)]
struct Request {
    cmd: String,
    #[serde(default)]
    args: Vec<String>,
    #[serde(default)]
    pid: Option<u32>,
    #[serde(default)]
    dest: Option<String>,
    #[serde(default)]
    mask: Option<String>,
    #[serde(default)]
    gateway: Option<String>,
}

fn main() {
    for line in std::io::stdin().lock().lines() {
        match serde_json::from_str::<Request>(&line.unwrap()) {
            Ok(_) => println!("ok"),
            Err(e) => println!("{e}"),
        }
    }
}
