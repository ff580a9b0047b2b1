;; A voice component whose start function never ends: instantiating it must fail, so the
;; whole compilation fails, instead of hanging the thread that compiles it.
(module
  (memory (export "memory") 1)
  (func $start (loop $forever (br $forever)))
  (start $start)
  (func (export "abi_version") (result i32) (i32.const 1)))
