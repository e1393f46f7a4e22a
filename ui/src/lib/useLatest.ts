// A ref that holds the latest value a component rendered with, for handlers and effects that
// must not restart when it changes.
import { useLayoutEffect, useRef } from "react";

export function useLatest<T>(value: T) {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
